// PTSetup's dialogs as a user drives them: choose a device, read and change
// a page, Apply / OK / Cancel, and find a network box with "Select connected
// Device" against simulated boxes on loopback. Each test has a registry and
// a home folder of its own.
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <memory>

#include "FindDialog.h"
#include "SetupDialog.h"
#include "boxsim/discovery.h"
#include "boxsim/simulator.h"
#include "platform/registry.h"

namespace {

using plat::reg::Key;
using plat::reg::Root;

// The trailing backslash lets makerDevice() append a device name directly to form the key path.
const std::string kRoot = "Software\\PassThruSupport.04.04\\";

// Registers one device under the LocalMachine root and returns its "Parameter" subkey, so a test
// can set values before the dialog starts and read them back later. Vendor and library are the
// same for all devices made here, so the name alone makes the dialog show the serial, network or
// slim page. Needs init() to have pointed the registry at the test's folder.
Key makerDevice(const std::string& name) {
  auto key = Key::create(Root::LocalMachine, kRoot + name);
  key.setString("Vendor", "Dravik Quarvo GmbH");
  key.setString("FunctionLibrary", std::string(QUARVO_TEST_BUILD_DIR) + "/lib/passthru32.so");
  return key.createSub("Parameter");
}

// Reads the stored LocalMachine registry as raw bytes, so that comparing two snapshots reveals any
// write, even to a value a test does not look at. A file that does not exist reads as an empty
// string.
std::string hive() {
  std::ifstream in(plat::reg::hivePath(Root::LocalMachine));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Closes every message box that comes up and keeps its title and text.
class MessageCatcher : public QObject {
 public:
  // A modal box runs its own event loop inside the call that opened it, so the test's next
  // statement cannot close it. The timer still fires in that loop, records the box and accepts it,
  // which lets the blocked call return. The catcher must therefore exist before the action that
  // opens the box.
  MessageCatcher() {
    connect(&timer_, &QTimer::timeout, this, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        messages.push_back(box->windowTitle() + ": " + box->text());
        box->accept();
      }
    });
    timer_.start(20);
  }
  QStringList messages;

 private:
  QTimer timer_;
};

// Does nothing unless QUARVO_SCREENSHOT_DIR is set. A failed save marks the test as failed, but
// QVERIFY returns from this helper only, so the calling test runs on.
void screenshot(QWidget& w, const char* file) {
  const QByteArray dir = qgetenv("QUARVO_SCREENSHOT_DIR");
  if (!dir.isEmpty()) QVERIFY(w.grab().save(QString(dir) + "/" + file));
}

}  // namespace

// Qt Test runs the private slots: initTestCase() and cleanupTestCase() once around the whole run,
// init() and cleanup() around each test. The simulated boxes are shared by the tests, while the
// folder with registry, home and COM ports is new for each, so no test sees another's devices.
class DialogTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<boxsim::Simulator> box_;
  std::unique_ptr<boxsim::DiscoveryResponder> responder_;
  // The port the system gave the simulator; the find test expects it in the list, on the page and
  // in the registry.
  uint16_t tkPort_ = 0;

  template <class T>
  static T* child(QWidget& w, const char* name) {
    // Looks the control up by object name and type, so renaming a control in the dialog breaks the
    // tests here. A missing one aborts the whole run: QVERIFY cannot be used in a function that
    // returns a value.
    T* c = w.findChild<T*>(name);
    if (c == nullptr) qFatal("no control %s", name);
    return c;
  }
  static void choose(QWidget& w, const QString& device) {
    auto* combo = child<QComboBox>(w, "devices");
    // An unknown device name gives index -1, which clears the selection instead of failing here.
    combo->setCurrentIndex(combo->findText(device));
  }
  // Sends a real mouse click rather than calling a slot, so a disabled button does not react, just
  // as for a user.
  static void click(QWidget& w, const char* name) { QTest::mouseClick(child<QPushButton>(w, name), Qt::LeftButton); }
  static QString page(QWidget& w) {
    const int i = child<QStackedWidget>(w, "pages")->currentIndex();
    return i == 0 ? "serial" : i == 1 ? "network" : "slim";
  }

 private slots:
  void initTestCase() {
    box_ = std::make_unique<boxsim::Simulator>();
    // Port 0 asks the system for a free port, so parallel runs do not collide; the number returned
    // is what the discovery answers must announce.
    tkPort_ = box_->startTcp("127.0.0.1", 0);
    QVERIFY(tkPort_ != 0);
    responder_ = std::make_unique<boxsim::DiscoveryResponder>();
    // The first of three boxes the responder announces. With the two added below, the find dialog
    // has to list one box in each of the states 0, 1 and 2.
    const uint16_t udp = responder_->start("127.0.0.1", 0, "", {"127.0.0.1", 6000, tkPort_, 12345678, "BOXSIM", ""}, {});
    QVERIFY(udp != 0);
    responder_->setAnswerPort(0);
    responder_->addBox({"127.0.0.1", 6000, tkPort_, 23456789, "BusyBox", "busy"});
    responder_->addBox({"127.0.0.1", 6000, 0, 34567890, "Gone", ""});
    // Directs the dialogs' search to the responder on loopback instead of the real network. It has
    // to be set before a find dialog starts searching.
    qputenv("QUARVO_DISCOVERY", ("127.0.0.1:" + std::to_string(udp) + ":0").c_str());
    // An empty value keeps tracing off, whatever the caller's environment says.
    qputenv("QUARVO_TRACE", "");
  }

  // Sets up the folders and environment a dialog reads, so the dialog must be constructed inside
  // the test and not earlier. No registry file is created here, which the test without devices
  // relies on.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    const std::string base = dir_->path().toStdString();
    qputenv("QUARVO_REGISTRY_DIR", dir_->path().toUtf8());
    qputenv("HOME", (dir_->path() + "/home").toUtf8());
    std::filesystem::create_directory(base + "/comports");
    // Created out of order on purpose: the list must come out as COM1, COM2, COM10, where plain
    // text sorting would put COM10 before COM2.
    for (const char* name : {"COM10", "COM2", "COM1"}) {
      std::filesystem::create_symlink("/dev/null", base + "/comports/" + name);
    }
    qputenv("QUARVO_COMPORTS_DIR", (dir_->path() + "/comports").toUtf8());
  }

  void cleanup() { dir_.reset(); }

  void cleanupTestCase() {
    responder_.reset();
    box_.reset();
  }

  void noDeviceShowsTheTextAndWritesNothing() {
    ptsetup::SetupDialog dialog;
    dialog.show();
    auto* devices = child<QComboBox>(dialog, "devices");
    // The single entry is the placeholder text, not a device. Apply and OK must cope with it and
    // leave even the registry file uncreated.
    QCOMPARE(devices->count(), 1);
    QCOMPARE(devices->currentText(), QString("No Pass Thru Device found !"));
    QCOMPARE(page(dialog), QString("serial"));
    QCOMPARE(child<QComboBox>(dialog, "baud")->currentText(), QString("115200 Baud"));
    click(dialog, "serialApply");
    click(dialog, "serialOk");
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!std::filesystem::exists(plat::reg::hivePath(Root::LocalMachine)));
  }

  void serialPageShowsAndAppliesTheDevicesValues() {
    auto relay = makerDevice("Dravik QUARVO - Relay+ KV");
    relay.setDword("ComPort", 10);
    relay.setDword("Baudrate", 57600);
    // Block size 10 is shown as "safe", and choosing "normal" below stores 64.
    relay.setDword("SerialBlockSize", 10);
    auto bt = makerDevice("Dravik QUARVO - Relay+ KV (Bluetooth)");
    bt.setDword("SerialBlockSize", 128);
    ptsetup::SetupDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(page(dialog), QString("serial"));
    auto* ports = child<QComboBox>(dialog, "ports");
    QStringList ours;
    for (int i = 0; i < ports->count(); ++i) {
      // Keeps just the three test ports, in the order of the list, so other entries in the box
      // cannot upset the comparison.
      if (QStringList{"COM1", "COM2", "COM10"}.contains(ports->itemText(i))) ours << ports->itemText(i);
    }
    QCOMPARE(ours, (QStringList{"COM1", "COM2", "COM10"}));
    QCOMPARE(ports->currentText(), QString("COM10"));
    // The leading space belongs to the item's text; "115200 Baud" has none.
    QCOMPARE(child<QComboBox>(dialog, "baud")->currentText(), QString(" 57600 Baud"));
    QVERIFY(child<QRadioButton>(dialog, "safe")->isChecked());
    QVERIFY(!child<QRadioButton>(dialog, "bluetooth")->isEnabled());
    screenshot(dialog, "ptsetup-serial.png");

    ports->setCurrentIndex(ports->findText("COM2"));
    child<QComboBox>(dialog, "baud")->setCurrentIndex(1);
    QTest::mouseClick(child<QRadioButton>(dialog, "normal"), Qt::LeftButton);
    click(dialog, "serialApply");
    QCOMPARE(relay.getDword("ComPort"), std::optional<uint32_t>(2));
    QCOMPARE(relay.getDword("Baudrate"), std::optional<uint32_t>(115200));
    QCOMPARE(relay.getDword("SerialBlockSize"), std::optional<uint32_t>(64));
    // Apply also writes the device's JSON file into the home folder. Its name is the device name
    // in lower case with " - " and blanks turned into single hyphens, while "+" stays.
    QVERIFY(std::filesystem::exists(dir_->path().toStdString() + "/home/.passthru/dravik-quarvo-relay+-kv.json"));

    // The Bluetooth model: only "Bluetooth"; block size 128 shows no mode and stays.
    choose(dialog, "Dravik QUARVO - Relay+ KV (Bluetooth)");
    QVERIFY(!child<QRadioButton>(dialog, "normal")->isEnabled());
    QVERIFY(!child<QRadioButton>(dialog, "safe")->isEnabled());
    QVERIFY(child<QRadioButton>(dialog, "bluetooth")->isEnabled());
    QVERIFY(!child<QRadioButton>(dialog, "bluetooth")->isChecked());
    QVERIFY(!child<QRadioButton>(dialog, "normal")->isChecked());
    // This device has no ComPort value, so the first port of the list is shown.
    QCOMPARE(ports->currentText(), ports->itemText(0));
    click(dialog, "serialOk");
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(bt.getDword("SerialBlockSize"), std::optional<uint32_t>(128));
    // The device had no baud rate; OK stores the default that the page displayed.
    QCOMPARE(bt.getDword("Baudrate"), std::optional<uint32_t>(115200));
    // The first device was not rewritten by the second one's Apply.
    QCOMPARE(relay.getDword("ComPort"), std::optional<uint32_t>(2));
    auto profile = Key::open(Root::CurrentUser, "Software\\Dravik Quarvo GmbH\\PTSetup\\Settings");
    QVERIFY(profile);
    // The stored number is the position in the device list: the Bluetooth model is the second
    // entry, so 1.
    QCOMPARE(profile->getDword("DeviceComboBox"), std::optional<uint32_t>(1));
  }

  void networkPageFollowsTheSelection() {
    makerDevice("Dravik QUARVO - Relay+ KV").setDword("ComPort", 1);
    auto scout = makerDevice("Dravik QUARVO - Scout KV");
    scout.setString("IP Address", "10.0.0.7");
    scout.setDword("IP Port", 6000);
    scout.setDword("Tk Port", 6001);
    // IP Type 0 selects the device by address, so the address field is enabled and the serial
    // number is not; the find test stores 1 for selection by serial number.
    scout.setDword("IP Type", 0);
    // Taken after the last setting is written, so any later difference comes from the dialog.
    const std::string before = hive();
    ptsetup::SetupDialog dialog;  // opens on the serial device (index 0)
    dialog.show();
    choose(dialog, "Dravik QUARVO - Scout KV");
    QCOMPARE(page(dialog), QString("network"));
    QCOMPARE(child<QLineEdit>(dialog, "ipAddress")->text(), QString("10.0.0.7"));
    QCOMPARE(child<QLineEdit>(dialog, "tkPort")->text(), QString("6001"));
    QVERIFY(child<QLineEdit>(dialog, "ipAddress")->isEnabled());
    QVERIFY(!child<QLineEdit>(dialog, "serialNumber")->isEnabled());
    click(dialog, "netApply");
    QCOMPARE(hive(), before);  // the same values: nothing changed

    // A port out of range keeps the page open and writes nothing.
    MessageCatcher catcher;
    // 70000 lies above 65535, the highest port, so OK must show the message instead of closing.
    child<QLineEdit>(dialog, "ipPort")->setText("70000");
    click(dialog, "netOk");
    QTRY_COMPARE(catcher.messages, QStringList{"Dravik PTSetup: Enter an integer between 0 and 65535."});
    QVERIFY(dialog.isVisible());
    QCOMPARE(hive(), before);
    click(dialog, "netCancel");
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
  }

  void selectConnectedDeviceFillsTheNetworkPage() {
    auto scout = makerDevice("Dravik QUARVO - Scout KV");
    ptsetup::SetupDialog dialog;
    dialog.show();
    QCOMPARE(page(dialog), QString("network"));
    QTest::mouseClick(child<QRadioButton>(dialog, "bySerial"), Qt::LeftButton);
    QVERIFY(child<QLineEdit>(dialog, "serialNumber")->isEnabled());
    QVERIFY(!child<QLineEdit>(dialog, "tkPort")->isEnabled());
    bool listed = false;
    // Takes the place of the dialog's modal run and returns its result code. QVERIFY cannot be
    // used in a lambda that returns a value, so a failed step returns Rejected or leaves "listed"
    // false, which is checked after the click.
    dialog.runFindDialog = [&](ptsetup::FindDialog& find) {
      find.show();
      if (!QTest::qWaitForWindowExposed(&find)) return int(QDialog::Rejected);
      auto* list = child<QTreeWidget>(find, "list");
      // The search runs off the dialog's thread: the dialog keeps answering.
      QTest::qWait(50);
      if (!QTest::qWaitFor([&] { return !find.searching(); }, 20000)) return int(QDialog::Rejected);
      listed = list->topLevelItemCount() == 3;
      QStringList states;
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        // Joins the serial number in column 0 with the state kept as item data, so one comparison
        // covers content, order and state.
        states << list->topLevelItem(i)->text(0) + "=" + list->topLevelItem(i)->data(0, Qt::UserRole).toString();
      }
      listed = listed && states == QStringList{"12345678=0", "23456789=1", "34567890=2"} &&
               list->topLevelItem(0)->text(2) == QString("6000/ %1").arg(tkPort_) &&
               !child<QPushButton>(find, "ok")->isEnabled();
      // OK was disabled until now; selecting a row must enable it.
      list->topLevelItem(0)->setSelected(true);
      screenshot(find, "ptsetup-find.png");
      if (!child<QPushButton>(find, "ok")->isEnabled()) return int(QDialog::Rejected);
      QTest::mouseClick(child<QPushButton>(find, "ok"), Qt::LeftButton);
      return find.result();
    };
    click(dialog, "select");
    QVERIFY(listed);
    // The click on "select" returns after the lambda has finished, so the page already holds the
    // chosen box's values.
    QCOMPARE(child<QLineEdit>(dialog, "serialNumber")->text(), QString("12345678"));
    QCOMPARE(child<QLineEdit>(dialog, "deviceName")->text(), QString("BOXSIM"));
    QCOMPARE(child<QLineEdit>(dialog, "ipAddress")->text(), QString("127.0.0.1"));
    QCOMPARE(child<QLineEdit>(dialog, "ipPort")->text(), QString("6000"));
    QCOMPARE(child<QLineEdit>(dialog, "tkPort")->text(), QString::number(tkPort_));
    screenshot(dialog, "ptsetup-network.png");
    click(dialog, "netOk");
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // Selection by serial number still stores address and ports too. The serial number is kept as
    // a string, the ports as numbers.
    QCOMPARE(scout.getString("Serialnumber"), std::optional<std::string>("12345678"));
    QCOMPARE(scout.getDword("IP Type"), std::optional<uint32_t>(1));
    QCOMPARE(scout.getDword("Tk Port"), std::optional<uint32_t>(tkPort_));
    QCOMPARE(scout.getString("IP Address"), std::optional<std::string>("127.0.0.1"));
  }

  void findDialogHandsBackOnlyAChosenBox() {
    {
      ptsetup::FindDialog find;
      find.show();
      QTRY_VERIFY_WITH_TIMEOUT(!find.searching(), 20000);
      QVERIFY(!child<QPushButton>(find, "ok")->isEnabled());
      find.accept();  // OK without a selection acts as Cancel
      QCOMPARE(find.result(), int(QDialog::Rejected));
      QVERIFY(!find.chosen());
    }
    {
      ptsetup::FindDialog find;
      find.show();
      QVERIFY(QTest::qWaitForWindowExposed(&find));
      QTRY_VERIFY_WITH_TIMEOUT(!find.searching(), 20000);
      auto* list = child<QTreeWidget>(find, "list");
      QCOMPARE(list->topLevelItemCount(), 3);
      // Refresh lists each box once again.
      click(find, "refresh");
      // The search must be running as soon as the click returns, otherwise the wait below would
      // pass at once on the old list.
      QVERIFY(find.searching());
      QTRY_VERIFY_WITH_TIMEOUT(!find.searching(), 20000);
      QCOMPARE(list->topLevelItemCount(), 3);
      // Row 1 is the box in state 1: it can be chosen as well, and the double click accepts the
      // dialog without OK.
      const QPoint row = list->visualItemRect(list->topLevelItem(1)).center();
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row);
      QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row);
      QCOMPARE(find.result(), int(QDialog::Accepted));
      QVERIFY(find.chosen());
      QCOMPARE(find.chosen()->serialNumber, std::string("23456789"));
    }
    {
      ptsetup::FindDialog find;  // closed while it searches
      find.show();
      QVERIFY(find.searching());
      // The dialog is destroyed at the end of this block, perhaps with its search still running;
      // that must neither crash nor hang.
      find.reject();
    }
  }

  void slimPageHasNothingToConfigure() {
    makerDevice("Dravik QUARVO - Relay+ KV");
    makerDevice("Dravik QUARVO - Slim KV");
    const std::string before = hive();
    ptsetup::SetupDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    choose(dialog, "Dravik QUARVO - Slim KV");
    QCOMPARE(page(dialog), QString("slim"));
    screenshot(dialog, "ptsetup-slim.png");
    click(dialog, "slimOk");
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // The device position goes to the CurrentUser root, so the LocalMachine file stays unchanged
    // although OK was pressed.
    QCOMPARE(hive(), before);
    auto profile = Key::open(Root::CurrentUser, "Software\\Dravik Quarvo GmbH\\PTSetup\\Settings");
    QVERIFY(profile);
    QCOMPARE(profile->getDword("DeviceComboBox"), std::optional<uint32_t>(1));
    // The next start opens on the stored device.
    ptsetup::SetupDialog again;
    QCOMPARE(child<QComboBox>(again, "devices")->currentText(), QString("Dravik QUARVO - Slim KV"));
  }

  void aboutBox() {
    ptsetup::SetupDialog dialog;
    dialog.show();
    QAction* about = dialog.findChild<QAction*>("about");
    QVERIFY(about != nullptr);
    QCOMPARE(about->text(), QString("&About PTSetup..."));
    MessageCatcher catcher;
    // Returns once the catcher has closed the box, so the message can be compared without waiting.
    about->trigger();
    QCOMPARE(catcher.messages, QStringList{"About PTSetup: PTSetup Version 2.0"});
  }
};

QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
