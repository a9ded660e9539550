// "Dravik PTSetup": the device list and the page of the chosen device (the
// serial page, the network page or the low-cost page). Every selection
// change reloads the pages from the chosen device; Apply writes that one
// device's values of the page (Apply.h) and its ~/.passthru file; OK applies
// and closes, keeping the choice in the profile; Cancel closes without
// writing.
//
// Controls by object name: "devices", "pages" (a QStackedWidget), and on the
// pages "ports", "baud", "normal", "safe", "bluetooth", "serialApply",
// "serialOk", "serialCancel"; "byIp", "bySerial", "byName", "ipAddress",
// "ipPort", "tkPort", "serialNumber", "deviceName", "select", "netApply",
// "netOk", "netCancel"; "slimOk", "slimCancel".
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "DeviceTable.h"
#include "SerialPage.h"

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace ptsetup {

class FindDialog;
struct ApplyResult;

class SetupDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SetupDialog(QWidget* parent = nullptr);

  // Runs the discovery dialog for "Select connected Device"; tests replace
  // it to drive the dialog they get.
  std::function<int(FindDialog&)> runFindDialog;

 private:
  QWidget* makeSerialPage();
  QWidget* makeNetworkPage();
  QWidget* makeSlimPage();
  void selectionChanged(int index);
  void loadSerialPage(const DeviceSlot* slot);
  void loadNetworkPage(const DeviceSlot* slot);
  void updateNetworkFields();
  bool applySerial();
  bool applyNetwork();
  void report(const ApplyResult& result);
  void okPressed(bool (SetupDialog::*apply)());
  void selectConnectedDevice();
  DeviceSlot* current();

  std::vector<DeviceSlot> slots_;
  std::vector<ComPortEntry> ports_;
  QComboBox* devices_;
  QStackedWidget* pages_;
  // serial page
  QComboBox* portList_;
  QComboBox* baudList_;
  QButtonGroup* modes_;
  QRadioButton* normal_;
  QRadioButton* safe_;
  QRadioButton* bluetooth_;
  // network page
  QButtonGroup* ipType_;
  QLineEdit* ipAddress_;
  QLineEdit* ipPort_;
  QLineEdit* tkPort_;
  QLineEdit* serialNumber_;
  QLineEdit* deviceName_;
  std::vector<QWidget*> ipWidgets_;
};

// The program's dialog mode: shows the dialog, returns the exit code.
int runDialog();

}  // namespace ptsetup
