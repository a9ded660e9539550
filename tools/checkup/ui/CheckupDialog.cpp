/*
 * Builds the dialog and runs each test on a worker thread, so the window keeps responding.
 * runTest() copies the inputs, sets busy_, disables the controls and starts the worker; log lines
 * and the end of the test are posted back to the dialog's thread, where testEnded() joins the
 * worker and enables the controls again. busy_ is used on the dialog's thread only and holds off a
 * second test, a refresh, a clear and closing.
 */
#include "CheckupDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QStyle>
#include <QThread>

#include "ToolApp.h"

namespace checkup {

namespace {

// The layout is given in dialog units of an 8-point dialog font.
QRect dlu(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

constexpr int kBottomGapPx = 11;

QPushButton* button(QWidget* parent, const char* text, const char* id, QRect where) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(id);
  b->setGeometry(where);
  // Push buttons in a dialog are auto-default, so the focused one would take the Enter key; with
  // this off, Refresh stays the default button.
  b->setAutoDefault(false);
  return b;
}

// Object texts can hold bytes above 7F, as QzObject::text() replaces control characters only, so
// the line is decoded from the system's 8-bit encoding.
QString fromLibrary(const std::string& text) { return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

CheckupDialog::CheckupDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Tessel+ KV Checkup");
  setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
  // Gives 600 by 435 pixels: 400 * 3 / 2 and 268 * 13 / 8, rounded down.
  const QRect client = dlu(0, 0, 400, 268);
  setFixedSize(client.size());
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);
  QFont dialogFont = font();  // the layout's dialog units are those of an 8-point font
  dialogFont.setPointSize(8);
  setFont(dialogFont);

  log_ = new QListWidget(this);
  log_->setObjectName("log1001");
  QRect logArea = dlu(7, 7, 300, 163);
  // QRect's bottom is the last row inside it: 435 - 11 puts it at row 424 while the top stays at
  // 11.
  logArea.setBottom(client.height() - kBottomGapPx);  // stretched to the dialog's bottom
  log_->setGeometry(logArea);
  QFont mono("Courier New");
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(12);
  log_->setFont(mono);
  log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  refresh_ = button(this, "Refresh State (F5)", "button1003", dlu(317, 7, 76, 14));
  refresh_->setDefault(true);
  auto* interfaceLabel = new QLabel("Interface:", this);
  interfaceLabel->setGeometry(dlu(317, 29, 34, 8));
  interface_ = new QComboBox(this);
  interface_->setObjectName("combo1009");
  interface_->setGeometry(dlu(352, 27, 41, 12));
  // Added in index order, so the row selected in the box is the interfaceIndex a test receives.
  for (int i = 0; i < kInterfaceCount; ++i) interface_->addItem(QString::fromStdString(interfaceName(i)));
  quzar_ = button(this, "Quzar Test (F6)", "button1000", dlu(317, 47, 76, 14));
  j2534_ = button(this, "J2534-1 Test (F7)", "button1002", dlu(317, 67, 76, 14));
  modeLabel_ = new QLabel("5Baud Mode", this);
  modeLabel_->setObjectName("label1014");
  modeLabel_->setGeometry(dlu(317, 130, 40, 8));
  mode_ = new QLineEdit(this);
  mode_->setObjectName("edit1011");
  mode_->setGeometry(dlu(317, 140, 53, 14));
  ecuLabel_ = new QLabel("ECU Addr (hex)", this);
  ecuLabel_->setObjectName("label1007");
  ecuLabel_->setGeometry(dlu(317, 160, 51, 8));
  ecu_ = new QLineEdit(this);
  ecu_->setObjectName("edit1006");
  ecu_->setGeometry(dlu(317, 170, 53, 14));
  fiveBaud_ = button(this, "Quzar 5BAUD (F8)", "button1005", dlu(317, 190, 76, 14));
  clear_ = button(this, "Clear List (Ctrl+F5)", "button1004", dlu(317, 225, 76, 14));
  exit_ = button(this, "Exit", "button1", dlu(317, 245, 76, 16));

  connect(refresh_, &QPushButton::clicked, this, &CheckupDialog::refreshState);
  connect(quzar_, &QPushButton::clicked, this, [this] { runTest(Test::Quzar, quzar_); });
  connect(j2534_, &QPushButton::clicked, this, [this] { runTest(Test::J2534, j2534_); });
  connect(fiveBaud_, &QPushButton::clicked, this, [this] { runTest(Test::FiveBaud, fiveBaud_); });
  connect(clear_, &QPushButton::clicked, this, &CheckupDialog::clearList);
  connect(exit_, &QPushButton::clicked, this, &CheckupDialog::reject);
  // Each key sends its button's command, and does nothing while the button
  // is disabled (a hidden button may still be enabled: F8).
  auto key = [this](QKeySequence seq, QPushButton* b) {
    auto* s = new QShortcut(seq, this);
    connect(s, &QShortcut::activated, this, [b] {
      if (b->isEnabled()) b->click();
    });
  };
  key(QKeySequence(Qt::Key_F5), refresh_);
  key(QKeySequence(Qt::Key_F6), quzar_);
  key(QKeySequence(Qt::Key_F7), j2534_);
  key(QKeySequence(Qt::Key_F8), fiveBaud_);
  key(QKeySequence(Qt::CTRL | Qt::Key_F5), clear_);

  checkup_ = std::make_unique<Checkup>(
      [this](const std::string& line) {
        // Converted to a copy here because line is a reference and the posted call runs later.
        const QString text = fromLibrary(line);
        // The state is read on the dialog's thread, the tests on the worker.
        if (QThread::currentThread() == thread()) appendLine(text);
        else tools::qt::postToGui(this, [this, text] { appendLine(text); });
      },
      [this](uint32_t ms) { worker_.pause(ms); });
  // Has to follow the buttons and checkup_, as refreshState() uses both.
  refreshState();

  const TestInput stored = Settings::load();
  interface_->setCurrentIndex(stored.interfaceIndex);
  ecu_->setText(QString::fromStdString(stored.ecuAddress));
  mode_->setText(QString::number(stored.mode));
  // Hidden, not disabled: F8 can still start the five-baud test, and runTest() still reads the
  // address and mode from these fields.
  for (QWidget* w : {static_cast<QWidget*>(fiveBaud_), static_cast<QWidget*>(ecu_),
                     static_cast<QWidget*>(ecuLabel_), static_cast<QWidget*>(mode_),
                     static_cast<QWidget*>(modeLabel_)})
    w->hide();
}

// The worker's function uses this object and checkup_, so it has to end before the members are
// destroyed.
CheckupDialog::~CheckupDialog() { worker_.join(); }

QStringList CheckupDialog::logLines() const {
  QStringList lines;
  for (int i = 0; i < log_->count(); ++i) lines << log_->item(i)->text();
  return lines;
}

void CheckupDialog::appendLine(const QString& line) {
  log_->addItem(line);
  log_->setCurrentRow(log_->count() - 1);
  log_->scrollToBottom();
}

void CheckupDialog::refreshState() {
  // A running test uses checkup_ on the worker, so the state must not be refreshed meanwhile.
  if (busy_) return;
  checkup_->refreshState();
  enableButtons();
}

void CheckupDialog::clearList() {
  if (busy_) return;
  log_->clear();
}

void CheckupDialog::enableButtons() {
  const InstallState& s = checkup_->state();
  for (QPushButton* b : {refresh_, clear_, exit_}) b->setEnabled(!busy_);
  interface_->setEnabled(!busy_);
  quzar_->setEnabled(!busy_ && s.quzarInstalled);
  fiveBaud_->setEnabled(!busy_ && s.quzarInstalled);
  j2534_->setEnabled(!busy_ && s.j2534Installed);
}

void CheckupDialog::runTest(Test test, QPushButton* button) {
  if (busy_ || !button->isEnabled()) return;
  TestInput in;
  in.interfaceIndex = interface_->currentIndex();
  in.ecuAddress = ecu_->text().toStdString();
  bool numeric = false;
  // Decimal only: " 3 " gives 3, while "0x10", "-1" and an empty field are not numeric and give 0.
  in.mode = mode_->text().trimmed().toUInt(&numeric);
  if (!numeric) in.mode = 0;
  busy_ = true;
  enableButtons();
  // Override cursors are stacked, so this call is paired with the restore in testEnded().
  QApplication::setOverrideCursor(Qt::BusyCursor);
  // in is captured by value: runTest() returns while the test runs, and widgets may not be read
  // from the worker.
  worker_.start([this, test, in](tools::WorkerControl&) {
    Outcome outcome = Outcome::NotRun;
    switch (test) {
      case Test::Quzar: outcome = checkup_->quzarTest(in); break;
      case Test::J2534: outcome = checkup_->j2534Test(in); break;
      case Test::FiveBaud: outcome = checkup_->fiveBaudTest(in); break;
    }
    // Posted, not called: testEnded() joins the worker, which cannot wait for itself, and touches
    // widgets.
    tools::qt::postToGui(this, [this] { testEnded(); });
    return outcome == Outcome::Success ? 0 : 1;
  });
}

void CheckupDialog::testEnded() {
  worker_.join();
  busy_ = false;
  QApplication::restoreOverrideCursor();
  enableButtons();
}

// The Exit button, Escape and the window's close button all lead here, so one check keeps the
// dialog open during a test.
void CheckupDialog::reject() {
  if (busy_) return;  // the test ends within its own waits
  QDialog::reject();
}

// Returns 0 whatever the tests reported; their outcomes show in the log list.
int runDialog() {
  CheckupDialog dialog;
  dialog.exec();
  return 0;
}

}  // namespace checkup
