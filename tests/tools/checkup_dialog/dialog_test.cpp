// The checkup dialog as a technician uses it: the state at start, the keys
// F5 to F8 and Ctrl+F5, the hidden five-baud controls, the buttons disabled
// while a test runs on its worker, and the fault counter across tests and
// Clear List. Against a Quzar box on a simulated USB bus (the simulated
// vehicle's K-line behind it) and a J2534 box on TCP, in a registry of the
// test's own.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "CheckupDialog.h"
#include "boxsim/simulator.h"
#include "can/can_firmware.h"
#include "kline/line_vehicle.h"
#include "platform/registry.h"
#include "usbbox/usb_box.h"

namespace {

// Operates the real checkup dialog through key presses and mouse clicks and reads the result from
// its list and the state of its buttons. initTestCase() points the registry and the simulated USB
// bus to a temporary directory and starts the boxes, which the test functions then share; init()
// empties the registry before each function. A function installs libraries and stores settings
// before it creates a dialog, because the dialog reads them at start. Tests run on a worker, so
// runByKey() waits for new log lines and then for busy() to end.
std::string libraryPath(const char* name) { return std::string(QUARVO_TEST_BUILD_DIR) + "/lib/" + name; }

const char* kUsbKey = "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1u";
const char* kSerialKey = "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1s";
const char* kJ2534Key = "SOFTWARE\\PassThruSupport.04.04\\Dravik QUARVO - Tessel+ KV";
const char* kSettingsKey = "SOFTWARE\\Dravik Quarvo GmbH\\Tessel+ KV Checkup";

// Used repeatedly for the same path to add one value after another, so values set before have to
// survive the next call.
plat::reg::Key machine(const char* path) { return plat::reg::Key::create(plat::reg::Root::LocalMachine, path); }

}  // namespace

// Members are destroyed in reverse order of declaration. The USB box uses the vehicle's CAN bus
// and K-line and must go before it, so usb_ has to stay below vehicle_.
class DialogTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<boxsim::Simulator> vehicle_;  // the K-line behind the Quzar box
  std::unique_ptr<boxsim::Simulator> j2534_;
  std::unique_ptr<boxsim::UsbBox> usb_;

  // Looks a control up by its object name. A wrong name ends the whole run through qFatal, so
  // callers can use the result without a null check.
  template <class T>
  static T* child(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(name);
    if (c == nullptr) qFatal("no control %s", name);
    return c;
  }
  static QPushButton* button(QWidget& w, const char* name) { return child<QPushButton>(w, name); }
  static QStringList lines(checkup::CheckupDialog& d) { return d.logLines(); }

  // Writes the keys of both Quzar libraries and the J2534 device. It depends on initTestCase()
  // having started the TCP box, since the port goes into the device's parameters.
  void installAll() {
    machine(kUsbKey).setString("Dll", libraryPath("QZ2kkv1u.so"));
    for (const char* v : {"_WinVer", "_MsgBox"}) machine(kUsbKey).setDword(v, 0);
    for (const char* v : {"_fopen_s 1", "_fopen_s hexfile"}) machine(kUsbKey).setString(v, "r");
    machine(kUsbKey).setString("_fopen_s 2", "wt");
    machine(kSerialKey).setString("Dll", libraryPath("QZN4quo_.so"));
    machine(kJ2534Key).setString("FunctionLibrary", libraryPath("passthru32.so"));
    auto p = machine(kJ2534Key).createSub("Parameter");
    p.setString("Interface", "DEFAULT");
    p.setString("Data Link Layer", libraryPath("linknet.so"));
    p.setString("IP Address", "127.0.0.1");
    p.setDword("Tk Port", j2534Port_);
    p.setString("BC", "42");
  }
  uint16_t j2534Port_ = 0;

  // Presses a key on the dialog and waits for the test it started to end.
  static void runByKey(checkup::CheckupDialog& d, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // Taken before the key press, so that growth of the list proves the test has started. Waiting
    // for busy() alone could succeed before it had begun.
    const int before = d.logLines().size();
    QTest::keyClick(&d, static_cast<Qt::Key>(key), mods);
    QTRY_VERIFY_WITH_TIMEOUT(d.logLines().size() > before, 5000);
    // When a wait fails, the macro returns from this helper and not from the test function that
    // called it, which then carries on.
    QTRY_VERIFY_WITH_TIMEOUT(!d.busy(), 60000);
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // The environment must be set before the simulators and dialogs are created, so that they work
    // in the temporary directory.
    qputenv("QUARVO_REGISTRY_DIR", dir_.path().toUtf8());
    qputenv("QUARVO_TRACE", "");
    const QString bus = dir_.path() + "/bus";
    QVERIFY(QDir().mkpath(bus));
    qputenv("QUARVO_SIMBUS_DIR", bus.toUtf8());
    vehicle_ = std::make_unique<boxsim::Simulator>();
    boxsim::UsbBoxConfig c;
    c.productId = 4;
    c.serial = "000345";
    c.quzar = true;
    c.quzarRunning = true;
    // The box is given the vehicle's own bus and K-line, so vehicle_ has to exist already and has
    // to outlive usb_.
    c.quzarCan = vehicle_->can().bus("CAN1");
    c.quzarKLine = vehicle_->lines().kLine();
    usb_ = std::make_unique<boxsim::UsbBox>(bus.toStdString(), c);
    QVERIFY(usb_->plug());
    j2534_ = std::make_unique<boxsim::Simulator>();
    // Port 0 lets the system pick a free one; the number returned is what installAll() writes to
    // the registry.
    j2534Port_ = j2534_->startTcp("127.0.0.1", 0);
    QVERIFY(j2534Port_ != 0);
  }

  // Takes the box down before the vehicle whose lines it is connected to.
  void cleanupTestCase() {
    usb_.reset();
    j2534_.reset();
    vehicle_.reset();
  }

  // Runs before each test function. A finished test stores its interface and address under
  // CurrentUser, and these would otherwise show up in the next dialog.
  void init() {
    plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "SOFTWARE");
    plat::reg::Key::removeTree(plat::reg::Root::CurrentUser, "SOFTWARE");
  }

  void nothingInstalledDisablesTheTestsAndTheirKeys() {
    checkup::CheckupDialog dialog;
    dialog.show();
    // Key events are sent to the dialog below, so its window has to be up and active first.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    const QStringList state = {"Tessel+ KV Quzar is NOT INSTALLED!!!!!!!!!!",
                               "Tessel+ KV J2534-1 is NOT INSTALLED!!!!!!!!!!", ""};
    QCOMPARE(lines(dialog), state);
    QVERIFY(!button(dialog, "button1000")->isEnabled());
    QVERIFY(!button(dialog, "button1002")->isEnabled());
    QVERIFY(!button(dialog, "button1005")->isEnabled());
    // These controls exist but are hidden, so they are looked up and their visibility is checked.
    for (const char* hidden : {"button1005", "edit1006", "label1007", "edit1011", "label1014"})
      QVERIFY2(!dialog.findChild<QWidget*>(hidden)->isVisible(), hidden);
    // One entry for USB and twenty for COM1 to COM20.
    QCOMPARE(child<QComboBox>(dialog, "combo1009")->count(), 21);
    QCOMPARE(child<QComboBox>(dialog, "combo1009")->currentText(), QString("USB"));
    for (int key : {Qt::Key_F6, Qt::Key_F7, Qt::Key_F8}) QTest::keyClick(&dialog, static_cast<Qt::Key>(key));
    // A test started by mistake would log from its worker a little later, so the list is compared
    // after a pause and not at once.
    QTest::qWait(200);
    QCOMPARE(lines(dialog), state);
    // F5 refreshes: the USB library alone is not enough.
    machine(kUsbKey).setString("Dll", libraryPath("QZ2kkv1u.so"));
    QTest::keyClick(&dialog, Qt::Key_F5);
    // A refresh appends to the list: two blocks of three lines, the blank one included, make six.
    // It is complete when the key press returns, so no wait is needed.
    QCOMPARE(lines(dialog), state + state);
    QVERIFY(!button(dialog, "button1000")->isEnabled());
    QTest::keyClick(&dialog, Qt::Key_F5, Qt::ControlModifier);
    QCOMPARE(lines(dialog), QStringList());
  }

  void allThreeTestsSucceed() {
    installAll();
    // Has to be stored before the dialog is created, which reads it at start. The simulated unit
    // answers at address 10; an empty field would mean 0, where the test fails.
    plat::reg::Key::create(plat::reg::Root::CurrentUser, kSettingsKey).setString("ECU Address", "10");
    checkup::CheckupDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QCOMPARE(child<QLineEdit>(dialog, "edit1006")->text(), QString("10"));
    // The button is hidden, but whether it is enabled follows the installation state as for the
    // visible ones.
    QVERIFY(button(dialog, "button1005")->isEnabled());

    // A test runs on its worker: the window answers, the buttons wait.
    QTest::mouseClick(button(dialog, "button1000"), Qt::LeftButton);
    // Has to be checked directly after the click, while the worker is still at its test.
    QVERIFY(dialog.busy());
    for (const char* b : {"button1000", "button1002", "button1003", "button1004", "button1005", "button1"})
      QVERIFY2(!button(dialog, b)->isEnabled(), b);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.busy(), 60000);
    QVERIFY(button(dialog, "button1000")->isEnabled());
    // runByKey() returns once the test is over, so the next key meets enabled buttons and the logs
    // do not mix.
    runByKey(dialog, Qt::Key_F7);
    runByKey(dialog, Qt::Key_F8);
    const QStringList log = lines(dialog);
    QVERIFY2(log.contains("---  Quzar Test SUCCESS  ----------------------------------"), qPrintable(log.join('\n')));
    QVERIFY2(log.contains("---  J2534-1 Test SUCCESS  ---------------------------------"), qPrintable(log.join('\n')));
    QVERIFY2(log.contains("---  Quzar ISO9141 - 5 Baud Init Test SUCCESS  ------------"),
             qPrintable(log.join('\n')));
    QVERIFY(log.contains("Key Bytes: 0x08 0x08"));
    // The list is in the order the tests logged: state, Quzar, J2534, five-baud.
    QVERIFY(log.indexOf("---  Quzar Test  ------------------------------------------") <
            log.indexOf("---  J2534-1 Test  -----------------------------------------"));
    // The 20 characters compared are the fixed text; the count after them depends on what has run
    // earlier in the process.
    QCOMPARE(log.last().left(20), QString("##### Fault Count:  "));

    const QByteArray shots = qgetenv("QUARVO_SCREENSHOT_DIR");
    // Optional: without the variable no picture is taken. If it is set, a failed save fails the
    // test, so the directory has to exist.
    if (!shots.isEmpty()) QVERIFY(dialog.grab().save(QString(shots) + "/checkup.png"));
  }

  void faultCounterSurvivesTestsAndClearList() {
    installAll();
    plat::reg::Key::create(plat::reg::Root::CurrentUser, kSettingsKey).setString("ECU Address", "10");
    checkup::CheckupDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // The wrong object counts as one fault, while the silent five-baud part adds none, so a run
    // raises the counter by exactly one.
    usb_->quzarFirmware()->kLinePart().setFaults({.initWrongObject = true, .fiveBaudSilent = true});
    const uint32_t before = checkup::faultCount();
    runByKey(dialog, Qt::Key_F8);
    // Compared with the count read before the run, since the counter is not reset between test
    // functions.
    QCOMPARE(lines(dialog).last(), QString::asprintf("##### Fault Count:  %10u", before + 1));
    runByKey(dialog, Qt::Key_F6);
    QTest::keyClick(&dialog, Qt::Key_F5, Qt::ControlModifier);
    QCOMPARE(lines(dialog), QStringList());
    runByKey(dialog, Qt::Key_F8);
    // Two five-baud runs give two faults: neither the Quzar test between them nor the emptied list
    // has changed the counter.
    QCOMPARE(lines(dialog).last(), QString::asprintf("##### Fault Count:  %10u", before + 2));
    // The box is shared by the test functions, so its faults are taken back for whatever runs
    // next.
    usb_->quzarFirmware()->kLinePart().setFaults({});
    // The settings of the run are kept.
    auto key = plat::reg::Key::open(plat::reg::Root::CurrentUser, kSettingsKey);
    // The fallback of 99 makes an absent value fail, as it could not be mistaken for the stored 0.
    QCOMPARE(key->getDword("Interface").value_or(99), 0u);
    QCOMPARE(key->getString("ECU Address").value_or(""), std::string("10"));
  }
};

// Creates the QApplication the widgets need and runs the private slots. The generated moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
