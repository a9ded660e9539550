/*
 * Builds the wizard's window and keeps it in step with the pages of core_. A click runs press(),
 * which hands the selection or the request for the next step to core_ and then lets showPage() set
 * texts and visible groups. Results come back through the callback given to core_, and notified()
 * turns them into version texts, status, progress and the button's state. After the welcome page
 * the button stays disabled until a Button notification releases it. updating_ is set when the
 * update page is shown and cleared by notified(); in between, reject() and closeEvent() refuse to
 * close the window.
 */
#include "UpdateDialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "Texts.h"
#include "ToolApp.h"

namespace blupdate {

namespace {

// The picture on the left: the product's name on a band.
QPixmap sidePicture() {
  QPixmap p(110, 300);
  p.fill(QColor(0x1f, 0x4e, 0x8c));
  QPainter painter(&p);
  painter.setPen(Qt::white);
  QFont f("Arial", 14, QFont::Bold);
  painter.setFont(f);
  // With the origin at x = 70, y = 280 and a quarter turn counterclockwise, text drawn at 0, 0
  // runs upwards from near the bottom edge.
  painter.translate(70, 280);
  painter.rotate(-90);
  painter.drawText(0, 0, "Tessel+ KV");
  return p;
}

}  // namespace

UpdateDialog::UpdateDialog(std::string firmwareFolder, UpdateLimits limits, QWidget* parent) : QDialog(parent) {
  // The core comes first because the lists and the preselection below are read from it. Its
  // callback may run on the worker, where widgets must not be touched, so it copies n into a call
  // that runs on the GUI thread.
  core_ = std::make_unique<WizardCore>(
      [this](const Notification& n) { tools::qt::postToGui(this, [this, n] { notified(n); }); },
      std::move(firmwareFolder), limits);
  setWindowTitle(text::kWindowTitle);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  auto* outer = new QVBoxLayout(this);
  tools::qt::addHelpMenu(this, outer, QString::fromUtf8(text::kAboutMenu), text::kWindowTitle, text::kAbout);
  auto* columns = new QHBoxLayout;
  outer->addLayout(columns);
  auto* picture = new QLabel(this);
  picture->setPixmap(sidePicture());
  picture->setAlignment(Qt::AlignTop);
  columns->addWidget(picture);
  auto* page = new QVBoxLayout;
  // The stretch factor gives spare width to the page column; the picture keeps its own.
  columns->addLayout(page, 1);

  title_ = new QLabel(this);
  title_->setObjectName("title");
  title_->setFont(QFont("Arial", 12, QFont::Bold));
  title_->setWordWrap(true);
  body_ = new QLabel(this);
  body_->setObjectName("body");
  body_->setWordWrap(true);
  // A word-wrapped label can shrink to a narrow column, so the minimum width keeps the body text
  // readable.
  body_->setMinimumWidth(380);
  page->addWidget(title_);
  page->addWidget(body_);

  interfaceGroup_ = new QGroupBox(text::kInterfaceGroup, this);
  auto* grid = new QGridLayout(interfaceGroup_);
  usb_ = new QRadioButton("USB", interfaceGroup_);
  usb_->setObjectName("usb");
  rs232_ = new QRadioButton("RS232", interfaceGroup_);
  rs232_->setObjectName("rs232");
  serialLabel_ = new QLabel("Serial:", interfaceGroup_);
  serial_ = new QComboBox(interfaceGroup_);
  serial_->setObjectName("serial");
  portLabel_ = new QLabel("Port:", interfaceGroup_);
  port_ = new QComboBox(interfaceGroup_);
  port_->setObjectName("port");
  grid->addWidget(usb_, 0, 0);
  grid->addWidget(serialLabel_, 0, 1);
  grid->addWidget(serial_, 0, 2);
  grid->addWidget(rs232_, 1, 0);
  grid->addWidget(portLabel_, 1, 1);
  grid->addWidget(port_, 1, 2);
  page->addWidget(interfaceGroup_);

  versionGroup_ = new QGroupBox(text::kVersionGroup, this);
  versionGroup_->setObjectName("versionGroup");
  auto* vgrid = new QGridLayout(versionGroup_);
  boxVersion_ = new QLabel(versionGroup_);
  boxVersion_->setObjectName("boxVersion");
  fileVersion_ = new QLabel(versionGroup_);
  fileVersion_->setObjectName("fileVersion");
  vgrid->addWidget(new QLabel(text::kCurrentVersion, versionGroup_), 0, 0);
  vgrid->addWidget(boxVersion_, 0, 1);
  vgrid->addWidget(new QLabel(text::kNewVersion, versionGroup_), 1, 0);
  vgrid->addWidget(fileVersion_, 1, 1);
  page->addWidget(versionGroup_);

  statusGroup_ = new QGroupBox(text::kStatusGroup, this);
  statusGroup_->setObjectName("statusGroup");
  auto* sbox = new QVBoxLayout(statusGroup_);
  status_ = new QLabel(statusGroup_);
  status_->setObjectName("status");
  progress_ = new QProgressBar(statusGroup_);
  progress_->setObjectName("progress");
  // The value of a Progress notification is passed on unchanged, so it is shown on this scale of 0
  // to 100.
  progress_->setRange(0, 100);
  progress_->setValue(0);
  sbox->addWidget(status_);
  sbox->addWidget(progress_);
  page->addWidget(statusGroup_);
  // Takes up the height that hidden groups leave, so the visible ones stay at the top and the
  // button at the bottom.
  page->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  button_ = new QPushButton(this);
  button_->setObjectName("next");
  button_->setDefault(true);
  buttons->addWidget(button_);
  page->addLayout(buttons);

  // The lists and the preselection of the welcome page.
  for (const auto& t : usbListTexts(core_->usbBoxes())) serial_->addItem(QString::fromStdString(t));
  for (const auto& t : comListTexts(core_->comPorts())) port_->addItem(QString::fromStdString(t));
  // The index is applied only when the core reports COM ports as available; otherwise the box
  // keeps its own default.
  if (core_->comAvailable()) port_->setCurrentIndex(core_->preselectedComIndex());
  usb_->setEnabled(core_->usbAvailable());
  rs232_->setEnabled(core_->comAvailable());
  (core_->interface() == Interface::Usb ? usb_ : rs232_)->setChecked(core_->usbAvailable() || core_->comAvailable());
  // The toggled signals are not connected yet, so the check mark set above reached no handler.
  // This call enables the matching list for the initial interface.
  interfaceChosen(core_->interface());
  // Switching between the radio buttons makes both emit toggled, one with false and one with true;
  // only the one switched on counts, so a change is handled once.
  connect(usb_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) interfaceChosen(Interface::Usb);
  });
  connect(rs232_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) interfaceChosen(Interface::Rs232);
  });
  connect(button_, &QPushButton::clicked, this, &UpdateDialog::press);
  auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
  connect(open, &QShortcut::activated, this, [this] { chooseFile(); });
  // Comes last because showPage() uses the groups, labels and button created above.
  showPage(Page::Welcome);
}

// Destroys the core while the dialog and its widgets still exist, because the core's callback
// holds a pointer to this dialog.
UpdateDialog::~UpdateDialog() { core_.reset(); }

// Enables only the list that belongs to the chosen interface, and only if that interface is
// available. With USB chosen and both available, the serial list is on and the port list off.
void UpdateDialog::interfaceChosen(Interface i) {
  const bool usb = i == Interface::Usb;
  serialLabel_->setEnabled(usb && core_->usbAvailable());
  serial_->setEnabled(usb && core_->usbAvailable());
  portLabel_->setEnabled(!usb && core_->comAvailable());
  port_->setEnabled(!usb && core_->comAvailable());
  // An unavailable interface is not passed on, so when neither is available the constructor's call
  // just greys out both lists.
  if (usb ? core_->usbAvailable() : core_->comAvailable()) core_->chooseInterface(i);
}

QString UpdateDialog::chooseFile() {
  // The dialog opens at the stored choice, or at the core's current file when nothing is stored.
  const QString start = QString::fromStdString(core_->storedChoice().value_or(core_->file()));
  QFileDialog dialog(this, QString(), start, "Intel Hex Files (*.h86);;All Files (*)");
  dialog.setDefaultSuffix("h86");
  dialog.setFileMode(QFileDialog::ExistingFile);
  // Qt's own dialog is a normal widget, so it can be found by the object name set below.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setObjectName("fileDialog");
  // Cancel returns an empty string and leaves the core's file as it was.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  const QString chosen = dialog.selectedFiles().front();
  core_->chooseFile(chosen.toStdString());
  // On the version page the new version is already on display and must follow the new file at
  // once; on other pages the label is left alone.
  if (core_->page() == Page::Version) fileVersion_->setText(QString::fromStdString(core_->fileVersionText()));
  return chosen;
}

// Sets up the window for one page. The welcome page returns early because its button depends on
// the available interfaces; the others share the ending that shows a disabled Next.
void UpdateDialog::showPage(Page page) {
  const bool welcome = page == Page::Welcome;
  interfaceGroup_->setVisible(welcome);
  versionGroup_->setVisible(page == Page::Version || page == Page::Update);
  statusGroup_->setVisible(page == Page::Update);
  finishButton_ = false;
  switch (page) {
    case Page::Welcome:
      title_->setText(core_->protectedListed() ? text::kWelcomeTitleC3 : text::kWelcomeTitle);
      body_->setText(text::kWelcomeBody);
      button_->setText("Start");
      button_->setEnabled(core_->usbAvailable() || core_->comAvailable());
      return;
    case Page::PowerOff:
      title_->setText(text::kPowerOffTitle);
      body_->setText(text::kPowerOffBody);
      break;
    case Page::PowerOn:
      title_->setText(text::kPowerOnTitle);
      body_->setText(text::kPowerOnBody);
      break;
    case Page::Version:
      title_->setText(text::kVersionTitle);
      body_->setText(text::kVersionBody);
      // Empties both labels so that no earlier versions show until the Versions notification fills
      // them.
      boxVersion_->clear();
      fileVersion_->clear();
      break;
    case Page::Update:
      title_->setText(text::kUpdateTitle);
      body_->setText(text::kUpdateBody);
      progress_->setValue(0);
      status_->clear();
      // Bars closing from here on. The flag is cleared by a final status or by the Finish button,
      // both handled in notified().
      updating_ = true;
      break;
  }
  button_->setText("Next");
  // Stays off until the core sends a Button notification, so a click cannot overtake the step in
  // progress.
  button_->setEnabled(false);
}

void UpdateDialog::press() {
  // Disabled before anything else so that a second click cannot request the same step twice; the
  // paths where the core refuses turn it on again.
  button_->setEnabled(false);
  const Page page = core_->page();
  if (page == Page::Welcome) {
    Selection s;
    s.interface = usb_->isChecked() ? Interface::Usb : Interface::Rs232;
    // The selection is derived from the text shown in the lists, so the texts made by
    // usbListTexts() and comListTexts() must stay readable for usbSelection() and comSelection().
    s.usbSerial = usbSelection(serial_->currentText().toStdString());
    s.comPort = comSelection(port_->currentText().toStdString());
    if (!core_->start(s)) {
      button_->setEnabled(true);
      return;
    }
    showPage(Page::PowerOff);
    return;
  }
  if (!core_->next()) {
    button_->setEnabled(true);
    return;
  }
  if (core_->finished()) {
    // accept() does not pass through reject(), so the closing check does not apply to a finished
    // wizard.
    accept();
    return;
  }
  showPage(core_->page());
}

// Runs on the GUI thread through the queue, so the core may already have moved on since the
// notification was sent.
void UpdateDialog::notified(const Notification& n) {
  switch (n.kind) {
    case Notification::Kind::Versions:
      boxVersion_->setText(QString::fromStdString(n.boxVersion));
      fileVersion_->setText(QString::fromStdString(n.fileVersion));
      break;
    case Notification::Kind::Status:
      // The value is an index into kStatus, so it is checked first; values outside 0 to
      // kStepFailed leave the text unchanged.
      if (n.value >= 0 && n.value <= kStepFailed) status_->setText(text::kStatus[n.value]);
      if (n.value == kStepFailed) versionGroup_->hide();
      if (n.value >= kStepSucceeded) updating_ = false;
      break;
    case Notification::Kind::Progress:
      progress_->setValue(n.value);
      break;
    case Notification::Kind::Button:
      // A value of 2 makes the button Finish, any other value makes it Next; either way it can be
      // pressed again.
      finishButton_ = n.value == 2;
      button_->setText(finishButton_ ? "Finish" : "Next");
      button_->setEnabled(true);
      // Finish on the update page lifts the closing ban even if no final status came before it.
      if (core_->page() == Page::Update && finishButton_) updating_ = false;
      break;
    case Notification::Kind::Detail:
      // Details collect in the tool tip, one per line: after "a" and then "b" it reads "a", line
      // break, "b".
      status_->setToolTip(status_->toolTip().isEmpty() ? QString::fromStdString(n.text)
                                                       : status_->toolTip() + "\n" + QString::fromStdString(n.text));
      break;
  }
}

bool UpdateDialog::mayClose() const { return !updating_; }

// Escape ends a QDialog through reject() without a close event, so the ban has to be checked here
// as well as in closeEvent().
void UpdateDialog::reject() {
  if (mayClose()) QDialog::reject();
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
  if (mayClose()) {
    QDialog::closeEvent(event);
  } else {
    event->ignore();
  }
}

// Returns 0 however the wizard ended. The dialog lives on the stack, so its core is destroyed
// before the return.
int runDialog() {
  UpdateDialog dialog;
  dialog.exec();
  return 0;
}

}  // namespace blupdate
