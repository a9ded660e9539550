/*
 * Shows one device at a time and writes its connection values on Apply or OK. The constructor
 * loads the slots and ports once; after that selectionChanged() fills both the serial and the
 * network page from the current slot and picks the visible page. The apply methods collect the
 * widgets' values into an edit, try it on a copy of the slot, and store the copy only when the
 * write succeeded. The device list and slots_ share their indexes, and the placeholder entry for
 * an empty table makes current() return null.
 */
#include "SetupDialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Apply.h"
#include "FindDialog.h"
#include "NetworkPage.h"
#include "Settings.h"
#include "Texts.h"
#include "ToolApp.h"
#include "platform/registry.h"
#include "tools/CommandLine.h"
#include "tools/PassthruJson.h"

namespace ptsetup {
namespace {

// Indexes into pages_, so they must match the order in which the constructor adds the pages.
constexpr int kSerialPage = 0, kNetworkPage = 1, kSlimPage = 2;

QPushButton* button(QWidget* parent, const QString& text, const char* name) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  return b;
}

QLineEdit* edit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  // The same limit as for text read from the registry, so a value entered here is not cut when it
  // is loaded again.
  e->setMaxLength(99);
  return e;
}

QHBoxLayout* okCancel(QPushButton* apply, QPushButton* ok, QPushButton* cancel) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // The serial page passes null because its Apply button sits beside the port list, and the Slim
  // page has none.
  if (apply != nullptr) row->addWidget(apply);
  row->addWidget(ok);
  row->addWidget(cancel);
  return row;
}

}  // namespace

SetupDialog::SetupDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(text::kCaption);
  // A replaceable step: selectConnectedDevice() calls it, so the find dialog can be driven without
  // a modal loop.
  runFindDialog = [](FindDialog& dialog) { return dialog.exec(); };

  devices_ = new QComboBox(this);
  devices_->setObjectName("devices");
  devices_->setMinimumWidth(300);
  pages_ = new QStackedWidget(this);
  pages_->setObjectName("pages");
  // The pages are built before any slot is loaded, because selectionChanged() at the end writes
  // into their widgets.
  pages_->addWidget(makeSerialPage());
  pages_->addWidget(makeNetworkPage());
  pages_->addWidget(makeSlimPage());
  auto* group = new QGroupBox(this);
  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->addWidget(pages_);

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(tr("Device :"), this));
  top->addWidget(devices_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(group);
  tools::qt::addHelpMenu(this, layout, text::kAboutEntry, text::kAboutTitle, text::kAboutText);

  // If the hive does not parse, the user gets a warning and the dialog opens with an empty device
  // table.
  try {
    slots_ = loadDevices();
  } catch (const plat::reg::RegistryError& e) {
    QMessageBox::warning(this, tr("Error"), QString::fromStdString(e.what()));
  }
  // Read once, so a port that appears later is not listed until the dialog is opened anew.
  ports_ = comPorts();
  for (const auto& slot : slots_) devices_->addItem(QString::fromStdString(slot.keyName));
  if (slots_.empty()) devices_->addItem(text::kNoDevices);
  // The stored index may come from a longer device list; an index of 5 with three slots falls back
  // to 0.
  const uint32_t stored = settings().readDword(kDeviceIndexValue, 0);
  devices_->setCurrentIndex(stored < slots_.size() ? static_cast<int>(stored) : 0);
  // Connected only after the list is filled, so that filling it does not trigger page loads; the
  // direct call below does the first one.
  connect(devices_, &QComboBox::currentIndexChanged, this, &SetupDialog::selectionChanged);
  // Runs only when the dialog is accepted, so Cancel leaves the remembered device as it was. The
  // placeholder entry is not stored.
  connect(this, &QDialog::accepted, this, [this] {
    if (!slots_.empty()) settings().writeDword(kDeviceIndexValue, static_cast<uint32_t>(devices_->currentIndex()));
  });
  selectionChanged(devices_->currentIndex());
}

// Returns a pointer into slots_, which stays valid because the vector is not resized after the
// constructor. Null means no device, and callers must handle it.
DeviceSlot* SetupDialog::current() {
  const int index = devices_->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= slots_.size()) return nullptr;
  return &slots_[static_cast<size_t>(index)];
}

QWidget* SetupDialog::makeSerialPage() {
  auto* page = new QWidget(this);
  auto* comGroup = new QGroupBox(tr("COM Port"), page);
  portList_ = new QComboBox(comGroup);
  portList_->setObjectName("ports");
  baudList_ = new QComboBox(comGroup);
  baudList_->setObjectName("baud");
  // The rate travels as item data, which applySerial() reads back, so the display text is not
  // parsed.
  for (uint32_t baud : kBaudRates) baudList_->addItem(QString::fromStdString(baudText(baud)), baud);
  auto* apply = button(comGroup, tr("Apply"), "serialApply");
  auto* comRow = new QHBoxLayout(comGroup);
  comRow->addWidget(portList_, 1);
  comRow->addWidget(baudList_, 1);
  comRow->addWidget(apply);

  auto* modeGroup = new QGroupBox(tr("Serial Communication"), page);
  normal_ = new QRadioButton(text::kNormalMode, modeGroup);
  normal_->setObjectName("normal");
  safe_ = new QRadioButton(text::kSafeMode, modeGroup);
  safe_->setObjectName("safe");
  bluetooth_ = new QRadioButton(text::kBluetooth, modeGroup);
  bluetooth_->setObjectName("bluetooth");
  modes_ = new QButtonGroup(page);
  // The button ids are the enum values. None is 0 and has no button, which loadSerialPage() uses
  // to clear them all.
  modes_->addButton(normal_, static_cast<int>(SerialMode::Normal));
  modes_->addButton(safe_, static_cast<int>(SerialMode::Safe));
  modes_->addButton(bluetooth_, static_cast<int>(SerialMode::Bluetooth));
  auto* modeRow = new QHBoxLayout(modeGroup);
  modeRow->addWidget(normal_);
  modeRow->addWidget(safe_);
  modeRow->addWidget(bluetooth_);

  auto* ok = button(page, tr("OK"), "serialOk");
  auto* cancel = button(page, tr("Cancel"), "serialCancel");
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(comGroup);
  layout->addWidget(modeGroup);
  layout->addStretch(1);
  layout->addLayout(okCancel(nullptr, ok, cancel));
  // Apply ignores the result and keeps the dialog open; OK goes through okPressed(), which closes
  // it on success.
  connect(apply, &QPushButton::clicked, this, [this] { applySerial(); });
  connect(ok, &QPushButton::clicked, this, [this] { okPressed(&SetupDialog::applySerial); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  return page;
}

QWidget* SetupDialog::makeNetworkPage() {
  auto* page = new QWidget(this);
  auto* use = new QGroupBox(tr("Use"), page);
  auto* byIp = new QRadioButton(tr("IP:"), use);
  byIp->setObjectName("byIp");
  auto* bySerial = new QRadioButton(tr("Serialnumber:"), use);
  bySerial->setObjectName("bySerial");
  auto* byName = new QRadioButton(tr("Devicename:"), use);
  byName->setObjectName("byName");
  ipType_ = new QButtonGroup(page);
  // The ids are the registry values of the IP type, so checkedId() converts directly.
  ipType_->addButton(byIp, static_cast<int>(IpType::ByAddress));
  ipType_->addButton(bySerial, static_cast<int>(IpType::BySerialNumber));
  ipType_->addButton(byName, static_cast<int>(IpType::ByName));
  ipAddress_ = edit(use, "ipAddress");
  ipPort_ = edit(use, "ipPort");
  tkPort_ = edit(use, "tkPort");
  serialNumber_ = edit(use, "serialNumber");
  deviceName_ = edit(use, "deviceName");
  auto* ipPortLabel = new QLabel(tr("IP Port:"), use);
  auto* tkPortLabel = new QLabel(tr("Tk Port:"), use);
  // The port fields and their labels belong to the address choice and are enabled and disabled
  // with it.
  ipWidgets_ = {ipAddress_, ipPort_, tkPort_, ipPortLabel, tkPortLabel};

  auto* grid = new QGridLayout(use);
  grid->addWidget(byIp, 0, 0);
  grid->addWidget(ipAddress_, 0, 1, 1, 3);
  grid->addWidget(ipPortLabel, 1, 0, Qt::AlignRight);
  grid->addWidget(ipPort_, 1, 1);
  grid->addWidget(tkPortLabel, 1, 2, Qt::AlignRight);
  grid->addWidget(tkPort_, 1, 3);
  grid->addWidget(bySerial, 2, 0);
  grid->addWidget(serialNumber_, 2, 1, 1, 3);
  grid->addWidget(byName, 3, 0);
  grid->addWidget(deviceName_, 3, 1, 1, 3);

  auto* select = button(page, text::kSelectDevice, "select");
  auto* apply = button(page, tr("Apply"), "netApply");
  auto* ok = button(page, tr("OK"), "netOk");
  auto* cancel = button(page, tr("Cancel"), "netCancel");
  auto* selectRow = new QHBoxLayout;
  selectRow->addWidget(select);
  selectRow->addStretch(1);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(use);
  layout->addLayout(selectRow);
  layout->addStretch(1);
  layout->addLayout(okCancel(apply, ok, cancel));
  // idClicked comes from user clicks only, so loadNetworkPage() has to update the fields itself
  // after checking a button.
  connect(ipType_, &QButtonGroup::idClicked, this, [this](int) { updateNetworkFields(); });
  connect(select, &QPushButton::clicked, this, &SetupDialog::selectConnectedDevice);
  connect(apply, &QPushButton::clicked, this, [this] { applyNetwork(); });
  connect(ok, &QPushButton::clicked, this, [this] { okPressed(&SetupDialog::applyNetwork); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  return page;
}

QWidget* SetupDialog::makeSlimPage() {
  auto* page = new QWidget(this);
  auto* ok = button(page, tr("OK"), "slimOk");
  auto* cancel = button(page, tr("Cancel"), "slimCancel");
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(new QLabel(text::kNothingToConfigure, page));
  layout->addStretch(1);
  layout->addLayout(okCancel(nullptr, ok, cancel));
  // OK accepts directly, as this page has no values to write; the chosen device is still
  // remembered.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  return page;
}

// Ignores the index argument and asks current(), which also covers the placeholder entry.
void SetupDialog::selectionChanged(int) {
  DeviceSlot* slot = current();
  loadSerialPage(slot);
  loadNetworkPage(slot);  // every time: Apply writes what the page shows into this device
  // Without a device the name is empty, which leads to the serial page with its default values.
  const std::string name = slot != nullptr ? slot->keyName : std::string();
  const bool bluetooth = isBluetoothDevice(name);
  // Only the enabled state changes here; the checked button still follows the stored block size,
  // even if that button is disabled.
  normal_->setEnabled(!bluetooth);
  safe_->setEnabled(!bluetooth);
  bluetooth_->setEnabled(bluetooth);
  switch (pageFor(name)) {
    case Page::Network: pages_->setCurrentIndex(kNetworkPage); break;
    case Page::SlimKV: pages_->setCurrentIndex(kSlimPage); break;
    case Page::Serial: pages_->setCurrentIndex(kSerialPage); break;
  }
}

void SetupDialog::loadSerialPage(const DeviceSlot* slot) {
  portList_->clear();
  for (const auto& port : ports_) portList_->addItem(QString::fromStdString(port.text), port.number);
  const SerialView view = serialView(slot != nullptr ? *slot : DeviceSlot{}, ports_);
  // With no ports the list keeps index -1, which applySerial() takes as no port chosen.
  if (!ports_.empty()) portList_->setCurrentIndex(view.portIndex);
  baudList_->setCurrentIndex(view.baudIndex);
  modes_->setExclusive(false);  // lets every button be cleared for "no mode"
  // For a block size of 10 only Safe is checked; for an unknown size no id matches and all three
  // are cleared.
  for (auto* b : modes_->buttons()) b->setChecked(modes_->id(b) == static_cast<int>(view.mode));
  // Back to exclusive, so that a click again leaves just one mode checked.
  modes_->setExclusive(true);
}

void SetupDialog::loadNetworkPage(const DeviceSlot* slot) {
  const NetworkEdit view = networkView(slot != nullptr ? *slot : DeviceSlot{});
  ipType_->button(static_cast<int>(view.ipType))->setChecked(true);
  ipAddress_->setText(QString::fromStdString(view.ipAddress));
  // A stored number above 65535 appears unchanged, and applyNetwork() then refuses it until it is
  // corrected.
  ipPort_->setText(QString::number(view.ipPort));
  tkPort_->setText(QString::number(view.tkPort));
  serialNumber_->setText(QString::fromStdString(view.serialNumber));
  deviceName_->setText(QString::fromStdString(view.deviceName));
  updateNetworkFields();
}

// Disabling affects input only: applyNetwork() still reads the disabled fields, so their values
// are kept in the slot.
void SetupDialog::updateNetworkFields() {
  const int type = ipType_->checkedId();
  for (QWidget* w : ipWidgets_) w->setEnabled(type == static_cast<int>(IpType::ByAddress));
  serialNumber_->setEnabled(type == static_cast<int>(IpType::BySerialNumber));
  deviceName_->setEnabled(type == static_cast<int>(IpType::ByName));
}

// Tells two failures apart. If the device values were not written, nothing was saved; if only the
// discovery file failed, the values are saved and the apply methods still return true, so OK
// closes the dialog after the warning.
void SetupDialog::report(const ApplyResult& result) {
  if (!result.written) {
    QMessageBox::warning(this, tr("Error"), QString::fromStdString(result.error));
  } else if (result.passthruFile.empty()) {
    QMessageBox::warning(this, tr("Error"),
                         tr("Saved; the Linux J2534 discovery file was not written: %1")
                             .arg(QString::fromStdString(result.passthruError)));
  }
}

bool SetupDialog::applySerial() {
  DeviceSlot* slot = current();
  if (slot == nullptr) return true;  // no device: nothing to write
  SerialEdit edit;
  // A port text without "COM" and a number gives no value, and the slot then keeps its stored
  // port.
  if (portList_->currentIndex() >= 0) edit.comPort = comNumber(portList_->currentText().toStdString());
  edit.baudrate = baudList_->currentData().toUInt();
  // checkedId() is -1 when no button is checked, which means the stored block size is left alone.
  const int mode = modes_->checkedId();
  edit.mode = mode < 0 ? SerialMode::None : static_cast<SerialMode>(mode);
  // The edit goes to a copy, so after a failed write the slot still holds what was last loaded or
  // saved.
  DeviceSlot changed = *slot;
  applySerialEdit(changed, edit);
  const ApplyResult result = applyDevice(changed, PageValues::Serial, tools::passthru::defaultFolder());
  if (result.written) *slot = changed;
  report(result);
  return result.written;
}

bool SetupDialog::applyNetwork() {
  DeviceSlot* slot = current();
  if (slot == nullptr) return true;
  // Both ports are checked whichever IP type is chosen, because all fields of the page are written
  // together. An empty field is refused like 70000 is.
  const auto ipPort = parsePort(ipPort_->text().toStdString());
  const auto tkPort = parsePort(tkPort_->text().toStdString());
  if (!ipPort || !tkPort) {
    // If both are wrong, the IP port gets the focus first.
    QLineEdit* bad = !ipPort ? ipPort_ : tkPort_;
    QMessageBox::warning(this, text::kCaption, tr("Enter an integer between 0 and 65535."));
    bad->setFocus();
    bad->selectAll();
    return false;
  }
  NetworkEdit edit;
  // An unchecked group would give -1, which is raised to 0, the value of ByAddress.
  edit.ipType = static_cast<IpType>(std::max(0, ipType_->checkedId()));
  edit.ipAddress = ipAddress_->text().toStdString();
  edit.ipPort = *ipPort;
  edit.tkPort = *tkPort;
  edit.serialNumber = serialNumber_->text().toStdString();
  edit.deviceName = deviceName_->text().toStdString();
  DeviceSlot changed = *slot;
  applyNetworkEdit(changed, edit);
  const ApplyResult result = applyDevice(changed, PageValues::Network, tools::passthru::defaultFolder());
  // Keeps the slot in step with the registry, so switching devices and back shows the saved
  // values.
  if (result.written) *slot = changed;
  report(result);
  return result.written;
}

// Closes the dialog only if the page's apply method succeeded; after a refused port or a failed
// write it stays open for a correction.
void SetupDialog::okPressed(bool (SetupDialog::*apply)()) {
  if ((this->*apply)()) accept();
}

// Copies the chosen box into the page's fields and writes nothing; the values reach the device
// with the next Apply or OK. The IP type stays as the user set it, so fields that are disabled are
// filled too.
void SetupDialog::selectConnectedDevice() {
  FindDialog dialog(this);
  if (runFindDialog(dialog) != QDialog::Accepted || !dialog.chosen()) return;
  // Refers into the find dialog, which lives until this method returns.
  const netdisc::IAmAnswer& box = *dialog.chosen();
  serialNumber_->setText(QString::fromStdString(box.serialNumber));
  deviceName_->setText(QString::fromStdString(box.deviceName));
  ipAddress_->setText(QString::fromStdString(box.address));
  ipPort_->setText(QString::number(box.ipPort));
  tkPort_->setText(QString::number(box.tkPort));
}

int runDialog() {
  SetupDialog dialog;
  // Closing the window counts as cancelled, as does the Cancel button, even if Apply has already
  // saved values.
  return dialog.exec() == QDialog::Accepted ? tools::kExitOk : tools::kExitCancelled;
}

}  // namespace ptsetup
