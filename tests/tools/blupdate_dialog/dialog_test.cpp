// BLUpdate's wizard as a user drives it: choose the box, Start, switch the
// power off and on, read the versions, update, Finish; a protected C3
// without C3; Ctrl+O with Cancel and with a file; no closing while the
// update runs. Against the simulated box on a simulated USB bus, in a
// registry of the test's own.
// The simulator's headers first: Qt's keyword macros (emit) would reach them.
#include "flashprog/boot_flash.h"
#include "serialbox/serial_box.h"
#include "support/HexText.h"
#include "usbbox/usb_box.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Settings.h"
#include "Texts.h"
#include "UpdateDialog.h"
#include "platform/registry.h"

namespace {

// Clicks through the update wizard with real widgets, looked up by object name, while a simulated
// box on USB or on a virtual COM port answers. The registry values and the box have to be in place
// before the dialog is built, since the tests expect its first page to show them. press() waits
// for the button before clicking it, and texts that depend on the box are polled with a timeout
// because they arrive later. The loader and programmer images are made here too; a loader carries
// its version as text, from which the file versions on the pages come. Temporary folder, registry
// and port entries are shared by the whole run, while the USB box is dropped after each test.
std::string bootImageText(const std::string& version) {
  std::vector<uint8_t> image(3000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::string tag = "Version " + version;
  std::copy(tag.begin(), tag.end(), image.begin() + 16);
  image[16 + tag.size()] = 0;
  return hextext::hexImage(image) + tag + "\n";
}

// Filler with the simulator's own mark at byte 40, taken from its constant so that both sides
// agree. The mark must fit into the 260 bytes after that offset, as the copy does not check.
std::string programmerText() {
  std::vector<uint8_t> image(300, 0x90);
  const std::string_view mark = boxsim::kFlashProgrammerMark;
  std::copy(mark.begin(), mark.end(), image.begin() + 40);
  return hextext::hexImage(image);
}

// Answers the next file dialog that comes up with a path, or cancels it.
void answerFileDialog(const QString& path) {
  // Has to be called before the dialog opens: the modal dialog blocks its caller, and the timer
  // then fires inside the dialog's own event loop.
  QTimer::singleShot(50, [path] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    // Nothing modal yet, or something other than a file dialog: try again in 50 ms, without a
    // limit.
    if (dialog == nullptr) return answerFileDialog(path);
    if (path.isEmpty()) {
      dialog->reject();
    } else {
      // Typed into the name field, as a user would.
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      if (name == nullptr) qFatal("the file dialog has no name field");
      name->setText(path);
      // done() is protected in QFileDialog but public in QDialog, hence the cast; the call still
      // reaches the override.
      static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
    }
  });
}

}  // namespace

// QtTest runs the private slots in the order of their declaration, with initTestCase() once at the
// start and cleanup() after each test.
class DialogTest : public QObject {
  Q_OBJECT

 private:
  // Declared first and so destroyed last, after the box whose bus lies in this folder.
  QTemporaryDir dir_;
  std::string bus_, folder_, comports_;
  std::unique_ptr<boxsim::UsbBox> box_;

  // A missing control aborts the run with its name, so callers can use the result without a null
  // check.
  template <class T>
  static T* child(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(name);
    if (c == nullptr) qFatal("no control %s", name);
    return c;
  }
  static QString text(QWidget& w, const char* name) { return child<QLabel>(w, name)->text(); }
  static QPushButton* button(QWidget& w) { return child<QPushButton>(w, "next"); }
  // When the button stays disabled for 20 seconds the failure is recorded and only this helper
  // returns; the calling test goes on to its next line.
  static void press(QWidget& w) {
    QTRY_VERIFY_WITH_TIMEOUT(button(w)->isEnabled(), 20000);
    QTest::mouseClick(button(w), Qt::LeftButton);
  }
  // Does nothing unless the environment names a folder for the pictures.
  void shot(QWidget& w, const char* name) {
    const QByteArray shots = qgetenv("QUARVO_SCREENSHOT_DIR");
    if (!shots.isEmpty()) QVERIFY(w.grab().save(QString(shots) + "/blupdate-" + name + ".png"));
  }
  // Replaces the box of an earlier call, which is destroyed first so that two boxes with the same
  // serial number never share the bus. Its loader 1 and 4 appears on the pages as "1.04".
  void plug(uint16_t product) {
    box_.reset();
    boxsim::UsbBoxConfig c;
    c.productId = product;
    c.serial = "123456";
    c.loaderMajor = 1;
    c.loaderMinor = 4;
    box_ = std::make_unique<boxsim::UsbBox>(bus_, c);
    std::string error;
    QVERIFY2(box_->plug(&error), error.c_str());
    box_->flashProgrammer().setPolls(3, 20);
  }
  // Hands the open key back, so a test can add further values or read what the dialog stored.
  plat::reg::Key key(uint32_t c3) {
    auto k = plat::reg::Key::create(plat::reg::Root::LocalMachine, blupdate::kSettingsKey);
    k.setDword("C3", c3);
    return k;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    const std::string root = dir_.path().toStdString();
    // The environment is set before any box or dialog exists, which keeps registry, bus and ports
    // inside the temporary folder.
    qputenv("QUARVO_REGISTRY_DIR", dir_.path().toUtf8());
    qputenv("QUARVO_TRACE", "");
    bus_ = root + "/bus";
    std::filesystem::create_directory(bus_);
    qputenv("QUARVO_SIMBUS_DIR", QByteArray::fromStdString(bus_));
    comports_ = root + "/comports";
    std::filesystem::create_directory(comports_);
    qputenv("QUARVO_COMPORTS_DIR", QByteArray::fromStdString(comports_));
    folder_ = root + "/Firmware Bootloader";
    std::filesystem::create_directory(folder_);
    std::ofstream(folder_ + "/flashprg.h86") << programmerText();
    std::ofstream(folder_ + "/ldr1st_s.h86") << hextext::hexImage(std::vector<uint8_t>(64, 0x11));
    std::ofstream(folder_ + "/ldr2nd_s.h86") << hextext::hexImage(hextext::bytesOf("RAM LOADER"));
    std::ofstream(folder_ + "/BootTPKV-1-06.h86") << bootImageText("1.06");
    // Lies outside the firmware folder and has no version in its name, so it comes into play only
    // when chosen, and its version can only come from its content.
    std::ofstream(root + "/other.h86") << bootImageText("2.01");
  }

  // Runs after a failed test too, so no box is left on the bus for the next one.
  void cleanup() { box_.reset(); }

  void nothingAttachedDisablesBothInterfaces() {
    blupdate::UpdateDialog dialog(folder_);
    QVERIFY(!child<QRadioButton>(dialog, "usb")->isEnabled());
    QCOMPARE(child<QComboBox>(dialog, "serial")->currentText(), QString("not available"));
    // The machine's own serial ports are listed too; without any, RS-232 is
    // off as well and nothing can start.
    if (dialog.core().comAvailable()) QSKIP("this machine has serial ports of its own");
    QVERIFY(!child<QRadioButton>(dialog, "rs232")->isEnabled());
    QCOMPARE(child<QComboBox>(dialog, "port")->currentText(), QString("not available"));
    QVERIFY(!button(dialog)->isEnabled());
  }

  void updateOverUsbFromStartToFinish() {
    key(0);
    plug(4);
    blupdate::UpdateDialog dialog(folder_);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QString(blupdate::text::kWindowTitle));
    QCOMPARE(text(dialog, "title"), QString(blupdate::text::kWelcomeTitle));
    QVERIFY(child<QRadioButton>(dialog, "usb")->isChecked());
    QCOMPARE(child<QComboBox>(dialog, "serial")->itemText(0), QString("1st Device"));
    QCOMPARE(child<QComboBox>(dialog, "serial")->itemText(1), QString("123456"));
    // Picks the box by its number instead of the general first entry.
    child<QComboBox>(dialog, "serial")->setCurrentIndex(1);
    QCOMPARE(button(dialog)->text(), QString("Start"));
    shot(dialog, "welcome");

    press(dialog);
    QCOMPARE(text(dialog, "title"), QString(blupdate::text::kPowerOffTitle));
    QTRY_VERIFY(button(dialog)->isEnabled());
    shot(dialog, "power-off");
    // The box really leaves the bus on this page and comes back on the next, before the button is
    // pressed again, so that the wizard finds it freshly started.
    box_->unplug();
    press(dialog);
    QCOMPARE(text(dialog, "title"), QString(blupdate::text::kPowerOnTitle));
    std::string error;
    QVERIFY(box_->plug(&error));
    shot(dialog, "power-on");
    press(dialog);
    QCOMPARE(text(dialog, "title"), QString(blupdate::text::kVersionTitle));
    // The version is read from the box after the page is up, so the label is polled and not
    // compared at once.
    QTRY_COMPARE_WITH_TIMEOUT(text(dialog, "boxVersion"), QString("1.04"), 20000);
    QCOMPARE(text(dialog, "fileVersion"), QString("1.06"));
    QTRY_VERIFY(button(dialog)->isEnabled());
    QCOMPARE(button(dialog)->text(), QString("Next"));
    shot(dialog, "versions");

    press(dialog);
    QCOMPARE(text(dialog, "title"), QString(blupdate::text::kUpdateTitle));
    // While the update runs the window stays.
    dialog.reject();
    dialog.close();
    QVERIFY(dialog.isVisible());
    // Entry 4 is the text of a finished update; a failed one ends with entry 5.
    QTRY_COMPARE_WITH_TIMEOUT(text(dialog, "status"), QString(blupdate::text::kStatus[4]), 60000);
    QCOMPARE(child<QProgressBar>(dialog, "progress")->value(), 100);
    QTRY_COMPARE(button(dialog)->text(), QString("Finish"));
    shot(dialog, "done");
    press(dialog);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(box_->bootFlash().programs(), 1u);
    // Read from the flash itself, so the new version is proved without relying on the dialog.
    QCOMPARE(int(box_->bootFlash().major()), 1);
    QCOMPARE(int(box_->bootFlash().minor()), 6);
  }

  void updateOverRs232WithC3() {
    auto k = key(1);  // over RS-232 the box cannot tell whether it is a C3
    // Both values are written before the dialog is built, which must then open with RS-232 and
    // COM6 already chosen.
    k.setDword("Interface", 1);
    k.setDword("Comport", 6);
    boxsim::SerialBoxConfig c;
    c.resetLine = boxsim::SerialBoxConfig::ResetLine::Dtr;
    c.replaceableLoader = true;
    c.loaderMajor = 1;
    c.loaderMinor = 4;
    boxsim::SerialBox serial(boxsim::BoxConfig{}, c);
    std::string error;
    const std::string socket = dir_.path().toStdString() + "/com6.sock";
    QVERIFY2(serial.serveVirtual(socket, &error), error.c_str());
    // The link's name is what makes the socket appear as a COM port in the folder the tool lists.
    std::filesystem::create_symlink(socket, comports_ + "/COM6");
    serial.flashProgrammer().setPolls(3, 10);
    {
      // The dialog lives in a block of its own, so it is gone before the box is power-cycled.
      blupdate::UpdateDialog dialog(folder_);
      dialog.show();
      QVERIFY(child<QRadioButton>(dialog, "rs232")->isChecked());
      QCOMPARE(child<QComboBox>(dialog, "port")->currentText(), QString("COM6"));
      QVERIFY(!child<QComboBox>(dialog, "serial")->isEnabled());
      // Start, power off, power on: the third press leads to the page with the versions, and the
      // next one starts the update.
      for (int i = 0; i < 3; ++i) press(dialog);
      QTRY_COMPARE_WITH_TIMEOUT(text(dialog, "boxVersion"), QString("1.04"), 20000);
      press(dialog);
      QTRY_COMPARE_WITH_TIMEOUT(text(dialog, "status"), QString(blupdate::text::kStatus[4]), 60000);
      press(dialog);
      QVERIFY(!dialog.isVisible());
    }
    QCOMPARE(serial.bootFlash().programs(), 1u);
    serial.powerCycle();
    QCOMPARE(int(serial.bootFlash().minor()), 6);
    // Registry and port folder outlive this test; left as they are, the following tests would open
    // on RS-232 instead of USB.
    std::filesystem::remove(comports_ + "/COM6");
    k.setDword("Interface", 0);
  }

  void protectedC3WithoutC3EndsOnTheVersionPage() {
    key(0);
    plug(8);
    blupdate::UpdateDialog dialog(folder_);
    dialog.show();
    // The first page already differs for this product, before any connection has been asked for by
    // a press.
    QCOMPARE(text(dialog, "title"), QString(blupdate::text::kWelcomeTitleC3));
    press(dialog);
    press(dialog);
    press(dialog);
    QTRY_COMPARE_WITH_TIMEOUT(text(dialog, "boxVersion"), QString("1.04 PROTECTED"), 20000);
    // Finish takes the place of Next here, so the wizard offers no way on to the update.
    QTRY_COMPARE(button(dialog)->text(), QString("Finish"));
    shot(dialog, "protected");
    press(dialog);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(box_->bootFlash().erases(), 0u);
    // Not even the programmer was loaded, so the refusal came before anything was sent to the box
    // for the update.
    QCOMPARE(box_->downloads(), 0u);
  }

  void aFailedUpdateSaysSoAndKeepsTheLoader() {
    key(0);
    plug(4);
    // Every block is refused, and with two attempts allowed the update gives up before it reaches
    // the erase.
    box_->flashProgrammer().setFaults({.blockFault = boxsim::FlashProgrammerFaults::Block::Reject});
    blupdate::UpdateLimits limits;
    limits.blockAttempts = 2;
    blupdate::UpdateDialog dialog(folder_, limits);
    dialog.show();
    // Three presses reach the version page and the fourth starts the update.
    for (int i = 0; i < 4; ++i) press(dialog);
    QTRY_COMPARE_WITH_TIMEOUT(text(dialog, "status"), QString(blupdate::text::kStatus[5]), 60000);
    QTRY_COMPARE(button(dialog)->text(), QString("Finish"));
    shot(dialog, "failed");
    press(dialog);
    QCOMPARE(box_->bootFlash().erases(), 0u);
    QVERIFY(box_->bootFlash().bootable());
  }

  void ctrlOChoosesTheFileAndCancelKeepsIt() {
    auto k = key(0);
    plug(4);
    blupdate::UpdateDialog dialog(folder_);
    dialog.show();
    const std::string before = dialog.core().file();
    answerFileDialog(QString());
    // chooseFile() returns only once its dialog is closed, so the answer is arranged on the line
    // before; an empty result means it was cancelled.
    QVERIFY(dialog.chooseFile().isEmpty());
    QCOMPARE(dialog.core().file(), before);
    // Cancel must not leave a stored choice behind; the same value is expected further down once a
    // file is accepted.
    QVERIFY(!k.getString("Firmware Selected"));
    const QString other = dir_.path() + "/other.h86";
    answerFileDialog(other);
    QCOMPARE(dialog.chooseFile(), other);
    QCOMPARE(QString::fromStdString(dialog.core().file()), other);
    QCOMPARE(QString::fromStdString(k.getString("Firmware Selected").value_or("")), other);
    QCOMPARE(QString::fromStdString(dialog.core().fileVersionText()), QString("2.01"));
  }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
