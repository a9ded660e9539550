// The main dialog of PTProbe: the device list, the seven protocol rows with
// "Found" and "ECUs", "scan protocols", the hidden "HW Test", OK, Cancel, a
// progress bar and a status line.
//
// The scan and the hardware test run on a tools::Worker; what they report
// reaches the dialog as queued calls, which update the dialog's own copy of
// the progress. A 100 ms timer mirrors that copy into the controls while the
// scan runs. Cancel during a scan only asks the scan to stop after the
// current row; otherwise it, like OK, stores the chosen device and closes.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>
#include <memory>
#include <optional>

#include "DeviceCatalog.h"
#include "Scanner.h"
#include "tools/Worker.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace ptprobe {

class ProbeDialog : public QDialog {
  Q_OBJECT

 public:
  // Fills the device list from the registry and loads the stored choice.
  explicit ProbeDialog(QWidget* parent = nullptr);
  ~ProbeDialog() override;

  bool hasDevices() const;
  bool scanning() const { return scanning_; }

 public slots:
  void accept() override;
  void reject() override;

 private:
  class Relay;  // the scan's observer: forwards to the dialog thread

  void loadSelected();
  void startScan();
  void startHwTest();
  void tick();
  void scanEnded(const ScanResult& result);
  void resetRows();
  void showRow(size_t row, const RowResult& result);
  void setBusy(bool busy);
  void storeChoice();
  void message(bool error, const QString& title, const QString& text);

  QComboBox* devices_;
  QTreeWidget* rows_;
  QPushButton* scan_;
  QPushButton* hwTest_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QProgressBar* progress_;
  QLabel* status_;
  QTimer timer_;

  std::optional<LoadedDevice> device_;
  // Progress as reported by the worker, owned by the dialog thread.
  bool scanning_ = false;
  bool stopRequested_ = false;
  size_t currentRow_ = 0;
  std::array<RowResult, kRows> reported_{};
  std::optional<ScanResult> finished_;
  std::unique_ptr<Relay> relay_;
  tools::Worker worker_;  // last: joined before the rest goes away
};

// The program's dialog mode: an error box and 1 when no device is
// installed, otherwise the dialog; returns the exit code.
int runDialog();

}  // namespace ptprobe
