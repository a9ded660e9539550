// PTProbe's dialog as a user drives it: choose a device, press
// "scan protocols", wait for the result, read the table; Cancel during a
// scan; the error boxes; the hidden HW Test. Against the box simulator
// through passthru32.so and linknet.so, in a registry of the test's own.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <memory>

#include "ProbeDialog.h"
#include "boxsim/simulator.h"
#include "platform/registry.h"

namespace {

// Drives ProbeDialog through its named child widgets while it talks to a simulated box over
// loopback TCP. initTestCase points the registry at a temporary folder, starts the simulator and
// writes two device keys, one for the live port and one for a port whose listener is gone again.
// The tests build their dialogs on those keys, press buttons and poll with the QTRY macros,
// because a scan goes on after the click returns; MessageCatcher answers modal boxes meanwhile. Qt
// Test runs the private slots in declaration order, and the last one deletes the whole Software
// tree, so a test that needs a device must stand before it.
std::string libraryPath(const char* name) { return std::string(QUARVO_TEST_BUILD_DIR) + "/lib/" + name; }

// Writes one device key with its Parameter subkey. The port becomes "Tk Port", which decides
// whether the device leads to the running simulator or to nobody. The name is both the key name
// and the Name value, and choose() later looks for the same text in the device list.
void writeDeviceKey(const std::string& name, uint16_t port, const std::string& library = libraryPath("passthru32.so")) {
  auto device = plat::reg::Key::create(plat::reg::Root::LocalMachine, "Software\\PassThruSupport.04.04\\" + name);
  device.setString("FunctionLibrary", library);
  device.setString("Vendor", "Dravik Quarvo GmbH");
  device.setString("Name", name);
  auto parameter = device.createSub("Parameter");
  parameter.setString("Interface", "DEFAULT");
  parameter.setString("Data Link Layer", libraryPath("linknet.so"));
  parameter.setString("IP Address", "127.0.0.1");
  parameter.setDword("Tk Port", port);
  parameter.setString("BC", "42");
}

// Closes every message box that comes up and keeps its title and text.
class MessageCatcher : public QObject {
 public:
  MessageCatcher() {
    connect(&timer_, &QTimer::timeout, this, [this] {
      // activeModalWidget() is null when nothing modal is open, and qobject_cast turns null or
      // another kind of widget into null, so such ticks do nothing. The timer also fires inside
      // the event loop that a modal box runs, which lets the box be closed while its caller is
      // still waiting.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        messages.push_back(box->windowTitle() + ": " + box->text());
        // Title and text are taken first; accepting ends the box and lets the code that opened it
        // continue.
        box->accept();
      }
    });
    timer_.start(20);
  }
  QStringList messages;

 private:
  QTimer timer_;
};

}  // namespace

class DialogTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir registry_;
  std::unique_ptr<boxsim::Simulator> sim_;
  // A port that had a listener for a moment in initTestCase and has none afterwards.
  uint16_t absentPort_ = 0;

  // Finds a control by its object name and type. qFatal aborts the whole run on a miss, so callers
  // use the result without a null check; renaming a control in the dialog shows up here.
  template <class T>
  static T* child(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(name);
    if (c == nullptr) qFatal("no control %s", name);
    return c;
  }
  // The row must exist: topLevelItem() returns null beyond the last row, and the result is used
  // directly.
  static QString cell(QWidget& w, int row, int column) {
    return child<QTreeWidget>(w, "protocols")->topLevelItem(row)->text(column);
  }
  // Selects by text because the index depends on which keys the registry holds. An unknown name
  // gives -1 from findText(), which clears the selection.
  static void choose(QWidget& w, const QString& device) {
    auto* combo = child<QComboBox>(w, "device");
    combo->setCurrentIndex(combo->findText(device));
  }
  // A scan counts as finished when its button can be pressed again.
  static bool scanDone(QWidget& w) { return child<QPushButton>(w, "scan")->isEnabled(); }

 private slots:
  void initTestCase() {
    QVERIFY(registry_.isValid());
    // Must come before the first key is written, so that the keys below land in the temporary
    // folder.
    qputenv("QUARVO_REGISTRY_DIR", registry_.path().toUtf8());
    qputenv("QUARVO_TRACE", "");
    sim_ = std::make_unique<boxsim::Simulator>();
    // Port 0 lets the system pick a free port; the return value is the port chosen, or 0 on
    // failure.
    const uint16_t port = sim_->startTcp("127.0.0.1", 0);
    QVERIFY(port != 0);
    {
      // The inner block destroys this simulator at its end and so frees the port. sim_ is already
      // listening by then, so the two ports can't be the same.
      boxsim::Simulator probe;
      absentPort_ = probe.startTcp("127.0.0.1", 0);
    }
    writeDeviceKey("Absent Box", absentPort_);
    writeDeviceKey("Quarvo Simulator", port);
  }

  void scanFillsTheTableAndOkKeepsTheChoice() {
    ptprobe::ProbeDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(!child<QPushButton>(dialog, "hwTest")->isVisible());
    choose(dialog, "Quarvo Simulator");
    QTest::mouseClick(child<QPushButton>(dialog, "scan"), Qt::LeftButton);
    // The click is handled before mouseClick() returns, so these two checks see the controls
    // locked right at the start of the scan.
    QVERIFY(!child<QComboBox>(dialog, "device")->isEnabled());
    QVERIFY(!child<QPushButton>(dialog, "ok")->isEnabled());
    // Seeing a status text first proves that the scan got going; the long wait after it is for the
    // end.
    QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(dialog, "status")->text().isEmpty(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(scanDone(dialog), 60000);
    // Expected text of column 2, by row: row 0 must show "1", row 2 "2" and row 6 "1".
    const int units[] = {1, 1, 2, 2, 2, 2, 1};
    for (int row = 0; row < 7; ++row) {
      QCOMPARE(cell(dialog, row, 1), QString("Yes"));
      QCOMPARE(cell(dialog, row, 2), QString::number(units[row]));
    }
    // After a full scan the status line and the progress bar are back in their idle state.
    QCOMPARE(child<QLabel>(dialog, "status")->text(), QString());
    QCOMPARE(child<QProgressBar>(dialog, "progress")->value(), 0);
    QVERIFY(child<QComboBox>(dialog, "device")->isEnabled());

    // Screenshots are optional: without the variable the array is empty and nothing is saved.
    const QByteArray shots = qgetenv("QUARVO_SCREENSHOT_DIR");
    if (!shots.isEmpty()) QVERIFY(dialog.grab().save(QString(shots) + "/ptprobe.png"));

    // Read before OK closes the dialog, to compare with the stored number below.
    const int chosen = child<QComboBox>(dialog, "device")->currentIndex();
    QTest::mouseClick(child<QPushButton>(dialog, "ok"), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    auto settings = plat::reg::Key::open(plat::reg::Root::CurrentUser,
                                         "Software\\Dravik Quarvo GmbH\\PTProbe\\Settings");
    QVERIFY(settings.has_value());
    // A missing value compares as 99, which makes the check fail with a readable number.
    QCOMPARE(settings->getDword("DeviceComboBox").value_or(99), uint32_t(chosen));

    // The next start selects it again.
    ptprobe::ProbeDialog again;
    // This dialog is not shown, so the stored choice has to be selected during construction.
    QCOMPARE(child<QComboBox>(again, "device")->currentText(), QString("Quarvo Simulator"));
  }

  void cancelStopsAfterTheCurrentRow() {
    ptprobe::ProbeDialog dialog;
    dialog.show();
    choose(dialog, "Quarvo Simulator");
    QTest::mouseClick(child<QPushButton>(dialog, "scan"), Qt::LeftButton);
    // The five-baud initialisation of the ISO9141 row takes about 2 s.
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(dialog, "status")->text(), QString("ISO9141"), 10000);
    // Cancel has two meanings: during a scan it asks for a stop and leaves the dialog open, and
    // when idle, as at the end of this test, it closes it.
    QTest::mouseClick(child<QPushButton>(dialog, "cancel"), Qt::LeftButton);
    QVERIFY(dialog.isVisible());
    QCOMPARE(child<QLabel>(dialog, "status")->text(), QString("Stopping ..."));
    QTRY_VERIFY_WITH_TIMEOUT(scanDone(dialog), 30000);
    QVERIFY(dialog.isVisible());
    QCOMPARE(cell(dialog, 2, 1), QString("Yes"));  // the row that ran to its end
    // Rows 3 to 6 come after the row that was running, so they still read "No".
    for (int row = 3; row < 7; ++row) QCOMPARE(cell(dialog, row, 1), QString("No"));
    QTest::mouseClick(child<QPushButton>(dialog, "cancel"), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
  }

  void absentBoxIsNotConnected() {
    ptprobe::ProbeDialog dialog;
    dialog.show();
    choose(dialog, "Absent Box");
    MessageCatcher catcher;
    QTest::mouseClick(child<QPushButton>(dialog, "scan"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(scanDone(dialog), 30000);
    // Waited for separately, since the scan button may be enabled before the catcher's next tick
    // has read the box.
    QTRY_COMPARE_WITH_TIMEOUT(catcher.messages, QStringList{"Error: Device not connected to PC"}, 5000);
    for (int row = 0; row < 7; ++row) QCOMPARE(cell(dialog, row, 1), QString("No"));
  }

  void libraryOutsideTheListIsNotLoaded() {
    // A byte-for-byte copy of the accepted library under another path, so the refusal can't come
    // from the file's contents.
    const std::string copy = registry_.filePath("other32.so").toStdString();
    std::filesystem::copy_file(libraryPath("passthru32.so"), copy, std::filesystem::copy_options::overwrite_existing);
    writeDeviceKey("Foreign", absentPort_, copy);
    ptprobe::ProbeDialog dialog;
    dialog.show();
    // Created before choose(), because here selecting the device is what raises the error; no scan
    // is started.
    MessageCatcher catcher;
    choose(dialog, "Foreign");
    QTRY_COMPARE_WITH_TIMEOUT(catcher.messages, QStringList{"Error: Can not load: Foreign"}, 5000);
    // Takes the extra device out again for the tests that follow.
    plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "Software\\PassThruSupport.04.04\\Foreign");
  }

  void hiddenHwTestLoopsBack() {
    ptprobe::ProbeDialog dialog;
    dialog.show();
    choose(dialog, "Quarvo Simulator");
    MessageCatcher catcher;
    child<QPushButton>(dialog, "hwTest")->click();  // hidden: only a script can press it
    QTRY_COMPARE_WITH_TIMEOUT(catcher.messages, QStringList{"Information: ISO9141 Loopback OK."}, 10000);
  }

  void aboutBox() {
    ptprobe::ProbeDialog dialog;
    dialog.show();
    QAction* about = dialog.findChild<QAction*>("about");
    QVERIFY(about != nullptr);
    // The ampersand marks the o as the keyboard mnemonic in the menu text; the window title below
    // has none.
    QCOMPARE(about->text(), QString::fromUtf8("Inf&o über PTProbe..."));
    QString seen;
    const QByteArray shots = qgetenv("QUARVO_SCREENSHOT_DIR");
    // Queued before trigger(), which stays inside the box's event loop until the box is accepted.
    // The lambda runs in that loop, so its references to locals are still valid and seen is filled
    // when trigger() returns.
    QTimer::singleShot(50, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        seen = box->windowTitle() + ": " + box->text();
        if (!shots.isEmpty()) box->grab().save(QString(shots) + "/ptprobe-about.png");
        box->accept();
      }
    });
    about->trigger();
    QCOMPARE(seen, QString::fromUtf8("Info über PTProbe: PTProbe Version 2.0"));
  }

  void noDeviceEndsWithExitCodeOne() {
    plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "Software");
    MessageCatcher catcher;
    // The catcher closes the error box while runDialog() is running, so the message is already
    // recorded when the exit code comes back.
    QCOMPARE(ptprobe::runDialog(), 1);
    QCOMPARE(catcher.messages, QStringList{"Error: No Dravik Quarvo PassThru devices (J2534) installed !"});
  }
};

// Supplies main() with a QApplication. The .moc include after it is needed because a class with
// Q_OBJECT is defined in a source file.
QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
