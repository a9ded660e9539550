/*
 * Runs a protocol scan or a hardware test on worker_ without blocking the window. Relay and the
 * worker's closing call queue changes to currentRow_, reported_ and finished_, so these fields are
 * touched on the dialog's thread alone and need no lock. During a scan tick() copies them into the
 * controls, and once finished_ is set it ends the scan; the hardware test has no timer and ends in
 * its own queued call. scanning_ covers both jobs, so just one runs at a time, and device_ must
 * stay loaded until the worker is joined.
 */
#include "ProbeDialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>

#include "HwTest.h"
#include "Settings.h"
#include "Texts.h"
#include "ToolApp.h"

namespace ptprobe {

// Its methods run on the worker's thread, so they read nothing of the dialog but its pointer and
// leave the field writes to the queued lambdas.
class ProbeDialog::Relay : public ScanObserver {
 public:
  explicit Relay(ProbeDialog* dialog) : dialog_(dialog) {}
  void rowStarted(size_t row) override {
    tools::qt::postToGui(dialog_, [d = dialog_, row] { d->currentRow_ = row; });
  }
  void rowFinished(size_t row, const RowResult& result) override {
    // The result is captured by value because the reference need not outlive this call, while the
    // lambda runs later.
    tools::qt::postToGui(dialog_, [d = dialog_, row, result] { d->reported_[row] = result; });
  }

 private:
  ProbeDialog* dialog_;
};

ProbeDialog::ProbeDialog(QWidget* parent) : QDialog(parent), relay_(std::make_unique<Relay>(this)) {
  setWindowTitle(text::kCaption);
  auto* layout = new QVBoxLayout(this);
  tools::qt::addHelpMenu(this, layout, QString::fromUtf8(text::kAboutMenu), QString::fromUtf8(text::kAboutTitle),
                         text::kAboutText);

  auto* deviceRow = new QHBoxLayout;
  auto* label = new QLabel(text::kDeviceLabel, this);
  devices_ = new QComboBox(this);
  devices_->setObjectName("device");
  devices_->setMinimumWidth(200);
  label->setBuddy(devices_);
  deviceRow->addWidget(label);
  deviceRow->addWidget(devices_, 1);
  layout->addLayout(deviceRow);

  auto* middle = new QHBoxLayout;
  rows_ = new QTreeWidget(this);
  rows_->setObjectName("protocols");
  rows_->setRootIsDecorated(false);
  rows_->setSelectionMode(QAbstractItemView::NoSelection);
  rows_->setHeaderLabels({text::kColumnProtocol, text::kColumnFound, text::kColumnUnits});
  rows_->setColumnWidth(0, 120);
  rows_->setColumnWidth(1, 60);
  rows_->setColumnWidth(2, 60);
  // One row per kScanTable entry in table order, so an index means the same protocol in the table,
  // the tree, reported_ and ScanResult::rows.
  for (const ScanEntry& e : kScanTable) rows_->addTopLevelItem(new QTreeWidgetItem({e.rowText, text::kNo, "0"}));
  rows_->setMinimumSize(250, 170);
  middle->addWidget(rows_, 1);

  auto* buttons = new QVBoxLayout;
  scan_ = new QPushButton(text::kScanButton, this);
  scan_->setObjectName("scan");
  hwTest_ = new QPushButton(text::kHwTestButton, this);
  hwTest_->setObjectName("hwTest");
  hwTest_->hide();
  ok_ = new QPushButton(tr("OK"), this);
  ok_->setObjectName("ok");
  ok_->setDefault(true);
  cancel_ = new QPushButton(tr("Cancel"), this);
  cancel_->setObjectName("cancel");
  for (QPushButton* b : {scan_, hwTest_, ok_, cancel_}) buttons->addWidget(b);
  buttons->addStretch(1);
  middle->addLayout(buttons);
  layout->addLayout(middle);

  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  // The value shown is a row index, so the range ends at kRows - 1: with seven rows it is 0 to 6,
  // and the last row fills the bar.
  progress_->setRange(0, static_cast<int>(kRows) - 1);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  status_ = new QLabel(this);
  status_->setObjectName("status");
  layout->addWidget(progress_);
  layout->addWidget(status_);

  connect(scan_, &QPushButton::clicked, this, &ProbeDialog::startScan);
  connect(hwTest_, &QPushButton::clicked, this, &ProbeDialog::startHwTest);
  connect(ok_, &QPushButton::clicked, this, &ProbeDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &ProbeDialog::reject);
  timer_.setInterval(100);
  connect(&timer_, &QTimer::timeout, this, &ProbeDialog::tick);

  std::vector<std::string> names;
  try {
    names = listDevices();
  } catch (const std::exception&) {
    // A hive that does not parse lists nothing; runDialog says so.
  }
  for (const std::string& n : names) devices_->addItem(QString::fromStdString(n));
  const uint32_t stored = settings().readDword(kDeviceIndexValue, 0);
  // A stored index beyond the present list falls back to the first device: with 3 devices, a
  // stored 5 selects 0.
  devices_->setCurrentIndex(stored < names.size() ? static_cast<int>(stored) : 0);
  // Connected after the index is set, so filling the list does not load a device; the call below
  // loads the chosen one once. A load error shows its box here, before the dialog is visible.
  connect(devices_, &QComboBox::currentIndexChanged, this, &ProbeDialog::loadSelected);
  if (!names.empty()) loadSelected();
}

// The worker uses this, relay_ and device_->api, so it must have ended before any member is
// destroyed.
ProbeDialog::~ProbeDialog() {
  worker_.requestStop();
  worker_.join();
}

bool ProbeDialog::hasDevices() const { return devices_->count() > 0; }

void ProbeDialog::message(bool error, const QString& title, const QString& text) {
  QMessageBox box(error ? QMessageBox::Critical : QMessageBox::Information, title, text, QMessageBox::Ok, this);
  box.exec();
}

// The old device is dropped first. If loading then fails, device_ stays empty and startScan() and
// startHwTest() return at once.
void ProbeDialog::loadSelected() {
  device_.reset();
  const QString key = devices_->currentText();
  try {
    device_.emplace(loadDevice(key.toStdString()));
  } catch (const DeviceLoadError& e) {
    message(true, text::kErrorTitle, QString::fromStdString(e.what()));
  }
}

// Cancel stays enabled because it is the way to stop a scan. The device list must be locked: a new
// selection would reset device_ while the worker still holds a reference to its api.
void ProbeDialog::setBusy(bool busy) {
  devices_->setEnabled(!busy);
  scan_->setEnabled(!busy);
  ok_->setEnabled(!busy);
  hwTest_->setEnabled(!busy);
}

void ProbeDialog::resetRows() {
  for (size_t i = 0; i < kRows; ++i) {
    reported_[i] = RowResult{};
    showRow(i, reported_[i]);
  }
}

// The row's error text goes into the tooltip of the protocol column; an empty text leaves no
// tooltip.
void ProbeDialog::showRow(size_t row, const RowResult& result) {
  QTreeWidgetItem* item = rows_->topLevelItem(static_cast<int>(row));
  item->setText(1, result.found ? text::kYes : text::kNo);
  item->setText(2, QString::number(result.units.size()));
  item->setToolTip(0, QString::fromStdString(result.error));
}

void ProbeDialog::startScan() {
  if (scanning_ || !device_) return;
  // Everything left from the last scan is cleared before the worker starts; a finished_ still set
  // would make the first tick() end the new scan.
  resetRows();
  finished_.reset();
  currentRow_ = 0;
  stopRequested_ = false;
  progress_->setValue(0);
  setBusy(true);
  scanning_ = true;
  // Read here and captured by value, as widgets may be used only on the dialog's thread.
  const std::string name = devices_->currentText().toStdString();
  const tools::PassThruApi& api = device_->api;
  worker_.start(
      [this, &api, name](tools::WorkerControl& control) {
        ScanResult result = runScan(api, name, control, relay_.get());
        // Taken before the result is moved into the queued call.
        const int code = result.exitCode();
        tools::qt::postToGui(this, [this, result = std::move(result)] { finished_ = result; });
        return code;
      });
  timer_.start();
}

void ProbeDialog::tick() {
  if (!finished_) {
    progress_->setValue(static_cast<int>(currentRow_));
    // Each tick rewrites the status, so the stop request has to be checked here too, or the row
    // name would replace the text reject() set.
    status_->setText(stopRequested_ ? text::kStopping : kScanTable[currentRow_].rowText);
    for (size_t i = 0; i < kRows; ++i) showRow(i, reported_[i]);
    return;
  }
  timer_.stop();
  // Posting the result is the worker's last real step, so this wait is short.
  worker_.join();
  const ScanResult result = *finished_;
  finished_.reset();
  for (size_t i = 0; i < kRows; ++i) showRow(i, result.rows[i]);
  progress_->setValue(0);
  status_->clear();
  setBusy(false);
  // The dialog is idle again before scanEnded(), whose message box runs its own event loop until
  // the user closes it.
  scanning_ = false;
  scanEnded(result);
}

// Other outcomes get no box; the rows already show what was found.
void ProbeDialog::scanEnded(const ScanResult& result) {
  if (result.outcome == ScanOutcome::NotConnected) {
    message(true, text::kErrorTitle, text::kNotConnected);
  } else if (result.outcome == ScanOutcome::OpenFailed) {
    char line[200];
    // The code has at least two hex digits, so 7 prints as 0x07; a long text is cut at 199
    // characters.
    std::snprintf(line, sizeof line, text::kOpenFailed, static_cast<unsigned>(result.openCode),
                  result.openText.c_str());
    message(true, text::kErrorTitle, QString::fromStdString(line));
  }
}

void ProbeDialog::startHwTest() {
  if (scanning_ || !device_) return;
  setBusy(true);
  scanning_ = true;
  const std::string name = devices_->currentText().toStdString();
  const tools::PassThruApi& api = device_->api;
  worker_.start([this, &api, name](tools::WorkerControl&) {
    HwTestResult result = runHwTest(api, name);
    // Captured by copy, since the worker still reads result for its exit code after posting.
    tools::qt::postToGui(this, [this, result] {
      worker_.join();
      setBusy(false);
      scanning_ = false;
      switch (result.outcome) {
        case HwTestResult::Outcome::LoopbackOk:
          message(false, text::kInformationTitle, text::kLoopbackOk);
          break;
        case HwTestResult::Outcome::LoopbackFailed:
          message(true, text::kErrorTitle, text::kLoopbackFailed);
          break;
        case HwTestResult::Outcome::NotConnected:
          message(true, text::kErrorTitle, text::kNotConnected);
          break;
        case HwTestResult::Outcome::Failed:
          message(true, text::kErrorTitle, QString::fromStdString(result.detail));
          break;
      }
    });
    return result.exitCode();
  });
}

void ProbeDialog::storeChoice() {
  // An empty list has index -1, which the cast would turn into 4294967295.
  if (devices_->currentIndex() >= 0) settings().writeDword(kDeviceIndexValue, static_cast<uint32_t>(devices_->currentIndex()));
}

void ProbeDialog::accept() {
  // This is a public slot, so the disabled OK button alone does not keep it from running during a
  // job.
  if (scanning_) return;
  storeChoice();
  QDialog::accept();
}

// Qt also calls this for Escape. While a job runs the choice is stored but the dialog stays open,
// and a later Cancel closes it.
void ProbeDialog::reject() {
  storeChoice();
  if (scanning_) {
    stopRequested_ = true;
    status_->setText(text::kStopping);
    worker_.requestStop();
    return;
  }
  QDialog::reject();
}

int runDialog() {
  ProbeDialog dialog;
  if (!dialog.hasDevices()) {
    QMessageBox box(QMessageBox::Critical, text::kErrorTitle, text::kNoDevices, QMessageBox::Ok);
    box.exec();
    return 1;
  }
  // The dialog's own result is not used: OK and Cancel both give 0.
  dialog.exec();
  return 0;
}

}  // namespace ptprobe
