// The wizard of the bootloader update: one window whose texts, controls and
// button change page by page (welcome, power off, power on, versions,
// update). The work runs on the core's worker; its notifications reach this
// dialog as queued calls. Ctrl+O chooses the file to be written. While the
// update runs the window refuses to close: a box stopped between erase and
// programming has no loader left.
#pragma once

#include <QDialog>
#include <memory>

#include "Wizard.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace blupdate {

class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  explicit UpdateDialog(std::string firmwareFolder = defaultFirmwareFolder(), UpdateLimits limits = {},
                        QWidget* parent = nullptr);
  ~UpdateDialog() override;

  WizardCore& core() { return *core_; }
  // Ctrl+O: the file dialog; returns the path chosen (empty on Cancel).
  QString chooseFile();

 public slots:
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void press();
  void notified(const Notification& n);
  void showPage(Page page);
  void interfaceChosen(Interface i);
  bool mayClose() const;

  std::unique_ptr<WizardCore> core_;
  QLabel* title_;
  QLabel* body_;
  QGroupBox* interfaceGroup_;
  QRadioButton* usb_;
  QRadioButton* rs232_;
  QLabel* serialLabel_;
  QComboBox* serial_;
  QLabel* portLabel_;
  QComboBox* port_;
  QPushButton* button_;
  QGroupBox* versionGroup_;
  QLabel* boxVersion_;
  QLabel* fileVersion_;
  QGroupBox* statusGroup_;
  QProgressBar* progress_;
  QLabel* status_;
  bool finishButton_ = false;
  bool updating_ = false;
};

// The program's dialog mode; returns the exit code.
int runDialog();

}  // namespace blupdate
