/*
 * Brings one USB box from closed to running firmware, then passes frames to and from the driver.
 * The start reads the settings, opens a handle, registers the data event, compares device and file
 * versions, and resets or downloads as mode and settings ask; process-wide marks carry over what
 * an earlier connection already loaded. The handle sits behind a mutex and callers work on their
 * own shared copy, so a stop can drop it while another thread is inside a driver call. A failed
 * read that finds the box absent shows the removal notice and runs the stop itself.
 */
#include "UsbComm.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "link/ErrorCodes.h"
#include "link/ErrorException.h"
#include "link/FirmwareFile.h"
#include "link/Trace.h"
#include "platform/devices.h"
#include "platform/registry.h"
#include "platform/time.h"

namespace linkusb {

using namespace linklayer::code;

namespace {

constexpr uint32_t kBootloaderReturnMs = 4000;
constexpr uint16_t kLoaderCodeTessel = 0x00FE;
constexpr uint8_t kResetRelay[] = {0x01, 0x00, 0x01, 0x00, 0xFE, 0x0A, 0x02};
constexpr uint8_t kReset2G[] = {0x01, 0x00, 0x01, 0x00, 0xFE, 0x09, 0x02};
constexpr uint8_t kRestart2G[] = {0x01, 0x00, 0x01, 0x00, 0xFE, 0x0C, 0x02};
constexpr uint8_t kResetTessel[] = {0x04, 0x00, 0xF0, 0x0C};

}  // namespace

ProcessMarks& marks() {
  // Built on first use and shared by every connection in the process that goes through this
  // library, so a second connection sees the first one's download.
  static ProcessMarks m;
  return m;
}

CUsbComm::CUsbComm() = default;

CUsbComm::~CUsbComm() { StopCommunication(); }

// Returns a shared copy: the device file stays open until the last holder lets go, even if
// closeHandle() runs meanwhile.
DeviceHandle CUsbComm::handle() const {
  std::lock_guard<std::mutex> lock(handleLock_);
  return handle_;
}

void CUsbComm::setHandle(DeviceHandle h) {
  std::lock_guard<std::mutex> lock(handleLock_);
  handle_ = std::move(h);
}

void CUsbComm::closeHandle() {
  DeviceHandle old;
  {
    // The handle is only moved out under the lock. The reference in old goes at the end of the
    // function, after firmware_ was given nullptr and without the mutex held during the close.
    std::lock_guard<std::mutex> lock(handleLock_);
    old = std::move(handle_);
  }
  firmware_.attach(nullptr, kind_, &dataEvent_);
  // Closing the file releases the data event in the driver.
}

// Hands the data event to the driver or takes it back. To take it back, kind 1 gets a null input
// pointer and the other kinds get event number 0. A failed hand-over throws, while a failed
// withdrawal just returns false, so StopCommunication can go on with a box that is gone.
bool CUsbComm::registerEvent(bool give) {
  auto h = handle();
  if (!h) return false;
  uint32_t ev = give ? dataEvent_.handle() : 0;
  tkv::IoResult r;
  if (kind_ == 1) r = h->control(tkv::kIoctlKind1SetDataEvent, give ? &ev : nullptr, 4, nullptr, 0);
  else r = h->control(tkv::kIoctlSetDataEvent, &ev, 4, nullptr, 0);
  if (!r.ok && give) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "DeviceIoControl() --> Register Event failed --> GetLastError() - %lu",
                  static_cast<unsigned long>(r.error));
    LINK_THROW(kOpenDevice, "Register Event failed", detail);
  }
  return r.ok;
}

// Tries the product's own class as driver kind 2, then class B as kind 1. The product must already
// be known to findProduct, since its entry is used unchecked; StartCommunication tests that first.
void CUsbComm::openAtStart() {
  const Product* p = findProduct(product_);
  usb_.setClass(p->firstClass);
  kind_ = 2;
  DeviceHandle h = usb_.open(product_, settings_.deviceId);
  // The second open() clears the location, so a refusal from the first pass is kept here. It is
  // reported only when both passes give no handle, and before the bootloader is tried.
  std::string denied = usb_.deniedLocation();
  if (!h) {
    usb_.setClass(DeviceClass::B);
    kind_ = 1;
    h = usb_.open(product_, settings_.deviceId);
    if (denied.empty()) denied = usb_.deniedLocation();
  }
  if (h) {
    setHandle(h);
    return;
  }
  if (!denied.empty()) {
    const std::string detail = "USB box at " + denied + ": no permission; install the udev rule " +
                               kUdevRuleName + " (see driver/README.md)";
    LINK_THROW(kAccessDenied, "StartCommunication() --> no permission for the USB box", detail);
  }
  if (product_ != kProductRelay2G)
    LINK_THROW(kOpenDevice, "StartCommunication() --> CreateFile() failed", "m_hPort = CreateFile() failed");
  bootloaderStart();
}

void CUsbComm::bootloaderStart() {
  usb_.setClass(DeviceClass::A);
  // The device notification of the box's return with class A.
  plat::Event arrival(plat::Reset::Auto);
  // Started before the download, so a box that returns before the wait below begins has already
  // set the event and is not missed. It is declared after the event its callback uses, so it is
  // destroyed first.
  std::optional<plat::dev::Watcher> watcher;
  try {
    watcher.emplace(
        [&arrival](plat::dev::Watcher::Change c, const plat::dev::DeviceInfo& d) {
          if (c == plat::dev::Watcher::Change::Arrived && !d.interfaceClass.empty() &&
              strcasecmp(d.interfaceClass.c_str(), std::string(plat::dev::kClassA).c_str()) == 0)
            arrival.set();
        },
        50);
  } catch (...) {
    watcher.reset();  // no notification: the box is looked for once
  }

  kind_ = 0;
  DeviceHandle boot = openBootPort();
  if (!boot) LINK_THROW(kOpenDevice, "StartCommunication() --> CreateFile() failed", "m_hPort = CreateFile() failed");
  linklayer::trace("---> QUARVO BL detected\n");
  firmware_.attach(boot, 0, &dataEvent_);
  const bool ok = firmware_.bootloaderDownload();
  firmware_.attach(nullptr, 0, &dataEvent_);
  boot.reset();
  if (!ok)
    LINK_THROW(kOpenDevice, "StartCommunication() --> Download Dravik Firmware via QUARVO Bootloader failed", "");
  // Counted like an ordinary download: a later start in this process finds the counter above 0 and
  // loads nothing again.
  marks().downloadCounter++;

  if (watcher) {
    // The result is not looked at: after 4 s without an arrival the box is still looked for once,
    // and an earlier arrival ends the wait at once.
    arrival.wait(kBootloaderReturnMs);
    watcher.reset();
  }
  usb_.setClass(DeviceClass::A);
  kind_ = 2;
  DeviceHandle h = usb_.open(product_, settings_.deviceId);
  if (!h) {
    usb_.setClass(DeviceClass::B);
    kind_ = 1;
    h = usb_.open(product_, settings_.deviceId);
  }
  if (!h) LINK_THROW(kOpenDevice, "StartCommunication() --> CreateFile() failed", "m_hPort = CreateFile() failed");
  setHandle(h);
  // Tells StartCommunication to skip its mode steps, as the firmware has just been loaded. The
  // mark outlives this object and falls at a stop that follows traffic.
  marks().bootloaderStarted = true;
}

// The old file is closed before the pause, and the box is then opened again under the class usb_
// still remembers. The event and firmware_ were tied to the old handle, so both are set up again
// for the new one.
void CUsbComm::reopenAfterReset() {
  closeHandle();
  plat::pause(2000);
  DeviceHandle h = usb_.open(product_, settings_.deviceId);
  if (!h) LINK_THROW(kOpenDevice, "StartCommunication() --> CreateFile() failed", "m_hPort = CreateFile() failed");
  setHandle(h);
  registerEvent(true);
  firmware_.attach(h, kind_, &dataEvent_);
}

// Sends the product's reset frame and gives the box time to come back. On kind 1 the driver's
// event is withdrawn around the exchange and handed over again afterwards. The pause is spent only
// when the frame went out; the 2G reopens whatever the write returned.
void CUsbComm::reset() {
  if (kind_ == 1) registerEvent(false);
  switch (product_) {
    case kProductRelay:
      if (firmware_.writeAll(kResetRelay, sizeof kResetRelay, true)) plat::pause(1500);
      break;
    case kProductTessel:
      if (firmware_.writeAll(kResetTessel, sizeof kResetTessel, true)) plat::pause(1000);
      break;
    case kProductRelay2G:
      firmware_.writeAll(kReset2G, sizeof kReset2G, true);
      reopenAfterReset();
      return;  // the reopen hands the event over
    default:
      break;
  }
  if (kind_ == 1) registerEvent(true);
}

void CUsbComm::restart2G() {
  if (kind_ == 1) registerEvent(false);
  if (firmware_.writeAll(kRestart2G, sizeof kRestart2G, true)) plat::pause(1500);
  if (kind_ == 1) registerEvent(true);
}

int CUsbComm::readVersions(bool loaderFile) {
  int r = firmware_.readVersions(product_, loaderFile);
  // The second read replaces the result and is not tested again, so one call restarts the box at
  // most once.
  if (product_ == kProductRelay2G && r == 2 && firmware_.deviceVersion() == firmware_.fileVersion()) {
    // The flash holds the wanted firmware: start it.
    restart2G();
    r = firmware_.readVersions(product_, loaderFile);
  }
  return r;
}

void CUsbComm::checkBootloaderAge() {
  // The versions compare as text, and only while the box reports the loader code. "1.02" throws
  // because '3' sorts after '2'; "1.03" compares equal and passes, and so does "1.10".
  if (product_ == kProductTessel && firmware_.firmwareCode() == kLoaderCodeTessel &&
      std::strcmp("1.03", firmware_.deviceVersion().text().c_str()) > 0)
    LINK_THROW(kBootloaderTooOld, "StartCommunication() --> Booloader have to be updated",
               "Bootloader version less then 1.03");
}

// Turns a stored UseFlash of 2 into 1, so that later starts flash only for a newer file. Without a
// key path there is nothing to change; registry failures leave as the link's own exception.
void CUsbComm::writeUseFlashKey() {
  if (keyPath_.empty()) return;
  try {
    auto device = plat::reg::Key::open(plat::reg::Root::LocalMachine, keyPath_);
    if (!device) LINK_THROW(kRegistryKey, "WriteUseFlashKey() --> RegOpenKeyEx() failed", keyPath_);
    auto parameter = device->openSub("Parameter");
    if (!parameter) LINK_THROW(kRegistryKey, "WriteUseFlashKey(() --> RegOpenKeyEx() failed", "Parameter");
    parameter->setDword("UseFlash", 1);
  } catch (const plat::reg::RegistryError& e) {
    LINK_THROW(kRegistryKey, "WriteUseFlashKey(() --> RegSetValueEx() failed", e.what());
  } catch (const std::invalid_argument& e) {
    LINK_THROW(kRegistryKey, "WriteUseFlashKey(() --> RegSetValueEx() failed", e.what());
  }
}

void CUsbComm::StartCommunication(const char* keyPath, const char* selector, uint32_t mode) {
  keyPath_ = keyPath ? keyPath : "";
  selectorGiven_ = selector != nullptr && *selector != '\0';
  // Only the low three bits count, so 9 acts as mode 1. Values 5 to 7 end in the default case of
  // the switch below.
  mode_ = mode & 7;
  settings_ = readUsbSettings(keyPath_, selectorGiven_ ? selector : nullptr, ownLibraryFolder());
  product_ = settings_.productId;
  firmware_.setFiles(settings_.firmwareFile, settings_.blUpdateFile);
  // Also catches a product list with no attached match: that id is 0xFFFFFFFF and is printed as
  // -1.
  if (!findProduct(product_)) {
    char detail[48];
    std::snprintf(detail, sizeof detail, "USB Device ID = %d", static_cast<int>(product_));
    LINK_THROW(kOpenDevice, "StartCommunication() --> unknown USB Device ID", detail);
  }

  openAtStart();
  registerEvent(true);
  firmware_.attach(handle(), kind_, &dataEvent_);

  const bool loaderFile = mode_ == 4;
  // After a start through the bootloader the wanted firmware is already in the box, so neither a
  // reset nor a download follows.
  if (!marks().bootloaderStarted) {
    bool download = false, flash = false, ramForced = false;
    bool decide = true;  // step 5 runs
    switch (mode_) {
      case 0:
        // With ReloadFirmware set, no version is read here and the UseFlash rules are passed over;
        // the download below then goes to RAM.
        if (!settings_.reloadFirmware) {
          readVersions(false);
          checkBootloaderAge();
          // A mismatch may come from what is running at the moment, so the box is reset and asked
          // once more before a download is decided.
          if (!(firmware_.deviceVersion() == firmware_.fileVersion())) {
            reset();
            readVersions(false);
            checkBootloaderAge();
          }
          if (product_ == kProductRelay2G) {
            const auto& dev = firmware_.deviceVersion();
            const auto& file = firmware_.fileVersion();
            // Version kinds other than 0 and 1 go to RAM whatever UseFlash says.
            if (dev.kind() != 0 && dev.kind() != 1) {
              ramForced = true;
            } else {
              // 0 leaves the choice to the version comparison below, which loads to RAM. 1 flashes
              // a newer file, loads an older one to RAM and does neither for an equal one. 2
              // flashes now and is stored as 1; 3 flashes whatever the versions are.
              switch (settings_.useFlash) {
                case 0: break;
                case 1:
                  if (file < dev) ramForced = true;
                  else if (file > dev) flash = true;
                  break;
                case 2:
                  writeUseFlashKey();
                  flash = true;
                  break;
                case 3: flash = true; break;
                default: LINK_THROW(kUseFlash, "StartCommunication()", "use flash unknown value");
              }
            }
          }
        }
        break;
      case 1:
        readVersions(false);
        decide = false;
        break;
      case 2:
        if (product_ == kProductRelay2G) flash = true;
        break;
      case 3:
      case 4:
        reset();
        readVersions(loaderFile);
        decide = false;
        break;
      default:
        break;
    }
    // Modes 1, 3 and 4 cleared decide and so end without a download. In the others one reason is
    // enough: a flash or RAM request, ReloadFirmware, or differing versions.
    if (decide) {
      download = flash || ramForced || settings_.reloadFirmware ||
                 !(firmware_.deviceVersion() == firmware_.fileVersion());
    }
    if (download) {
      auto& m = marks();
      if (product_ == kProductRelay || product_ == kProductRelay2G) {
        // The box is loaded at most once per process here. For these two products the counter
        // rises even when the load was skipped, while the other branch counts real loads only.
        if (m.downloadCounter == 0) {
          if (flash) {
            reset();
            if (!firmware_.loadToFlashSteps())
              LINK_THROW(kDownload, "StartCommunication() --> DownLoad failed", "LoadToFLASH()");
            restart2G();
          } else if (!firmware_.loadToRam()) {
            LINK_THROW(kDownload, "StartCommunication() --> DownLoad failed", "LoadToRAM()");
          }
        }
        m.downloadCounter++;
      } else if (m.downloadCounter == 0) {
        if (!firmware_.loadToRamTesselpKV())
          LINK_THROW(kDownload, "StartCommunication() --> DownLoad failed", "LoadToRAM_TesselpKV()");
        m.downloadCounter++;
      }
      plat::pause(600);
    }
  }

  linklayer::trace("CComm::StartCommunication() : Firmware is started!\n");
  // Read again because a reset or download may have changed what runs; the info kept next then
  // describes the current firmware.
  firmware_.readVersions(product_, loaderFile);
  hwSwInfo_ = firmware_.info();
  // Read and Write return 0 until this is set, so no frame passes during the start. If the start
  // throws earlier, the handle remains open until StopCommunication, which the destructor also
  // calls.
  started_ = true;
  showTray();
}

// A deviceId with any character other than '0' is returned as it stands. Otherwise the driver's
// number is formatted: 4711 becomes "00004711" for the 2G and "004711" for the others. If the
// driver gives no number, the zeros go back and the notice omits the serial.
std::string CUsbComm::serialText() {
  std::string serial = settings_.deviceId;
  if (serial.find_first_not_of('0') != std::string::npos) return serial;
  // Any box was asked for: the driver knows which one it is.
  auto h = handle();
  if (!h) return serial;
  uint32_t number = 0;
  tkv::IoResult r = h->control(tkv::kIoctlSerialNumber, nullptr, 0, &number, sizeof number);
  // This older request takes the address of number in the input slot and leaves the result there,
  // unlike the first, which uses the output slot.
  if (!r.ok) r = h->control(tkv::kIoctlKind1SerialNumber, &number, sizeof number, nullptr, 0);
  if (!r.ok) return serial;
  char text[16];
  std::snprintf(text, sizeof text, product_ == kProductRelay2G ? "%08u" : "%06u", number);
  return text;
}

void CUsbComm::showTray() {
  try {
    tray_ = std::make_unique<CTrayNotify>(product_, serialText());
    tray_->arrival();
  } catch (const std::exception&) {
    tray_.reset();  // the connection goes on without notifications
  }
}

int CUsbComm::TestDriver() {
  auto h = handle();
  if (h) {
    // Either request succeeding means present; both are tried without looking at kind_.
    if (h->control(tkv::kIoctlPresent, nullptr, 0, nullptr, 0).ok) return 1;
    if (h->control(tkv::kIoctlKind1Present, nullptr, 0, nullptr, 0).ok) return 1;
  }
  linklayer::trace("TestDriver: Device not present\n");
  return 0;
}

// May run more than once, from the owner, the destructor or a failed Read. The lock puts the calls
// in sequence, and a later one finds no handle and skips the driver part.
void CUsbComm::StopCommunication() {
  plat::Lock lock(stopLock_);
  auto h = handle();
  auto& m = marks();
  linklayer::trace("=====StopCommunication %d %d %d ==============\n", m.bootloaderStarted ? 1 : 0,
                   m.traffic ? 1 : 0, h ? 1 : -1);
  if (h) {
    registerEvent(false);
    // Without traffic the mark stays, so a start that was stopped before any frame passed lets the
    // next start skip the download steps too.
    if (m.bootloaderStarted && m.traffic) m.bootloaderStarted = false;
    m.traffic = false;
    // This copy must go first, or the file would outlive closeHandle() until the function returns.
    h.reset();
    closeHandle();
  }
  if (tray_) tray_->remove();
  started_ = false;
}

uint32_t CUsbComm::Write(const uint8_t* frame, uint32_t length) {
  auto h = handle();
  if (!started_ || !h) return 0;
  marks().traffic = true;
  auto r = h->write(frame, length);
  if (r.ok) return r.bytes;
  // This error is a signal and not a failed write: the waiting reader is woken through the data
  // event and the byte count is still returned.
  if (r.error == kWakeReaderError) {
    dataEvent_.set();
    return r.bytes;
  }
  linklayer::trace("PLayerWrite() failed --> GetLastError(): 0x%08X\n", r.error);
  return 0;
}

uint32_t CUsbComm::Read(uint8_t* buffer, uint32_t size) {
  auto h = handle();
  if (!started_ || !h) return 0;
  marks().traffic = true;
  auto r = h->read(buffer, size);
  if (r.ok) return r.bytes;
  // Dropped before the stop below, so that this thread's own copy does not hold the device file
  // open.
  h.reset();
  // A read that fails while the box is still present returns 0 and leaves the connection running.
  // Otherwise removal() has to come before StopCommunication(), whose remove() would withdraw the
  // notice if no balloon had been marked as shown.
  if (!TestDriver()) {
    // The box was unplugged or powered off: its removal notice, at once.
    if (tray_) tray_->removal();
    lost_ = true;
    StopCommunication();
  }
  linklayer::trace("PLayerRead() failed --> GetLastError(): 0x%08X\n", r.error);
  return 0;
}

// The buffer is read before it is written: it must hold a terminated string on entry and have room
// for 80 bytes. The text "GetBLUpdateVersion" selects the update file, any other text the firmware
// file. A readable file without a version returns 1 and leaves the buffer as it was.
int CUsbComm::GetFirmwareFileVersion(const char* keyPath, char* buffer) {
  if (buffer == nullptr) return 0;
  UsbSettings s;
  try {
    s = readUsbSettings(keyPath ? keyPath : "", selectorGiven_ ? settings_.deviceId.c_str() : nullptr,
                        ownLibraryFolder());
  } catch (const linklayer::CErrorException& e) {
    linklayer::traceInitFailure(e);
    return 0;
  }
  std::string path = s.firmwareFile;
  if (std::strcmp(buffer, "GetBLUpdateVersion") == 0) {
    if (s.blUpdateFile.empty()) return 0;
    path = s.blUpdateFile;
  }
  std::optional<std::string> version;
  if (!linklayer::readFirmwareFileVersion(path, &version)) return 0;
  if (version) {
    // At most 79 characters are copied, which leaves the 80th byte for the terminator.
    const size_t n = std::min<size_t>(version->size(), 79);
    std::memcpy(buffer, version->data(), n);
    buffer[n] = '\0';
  }
  return 1;
}

int CUsbComm::ShowBalloon(const char* text, const char* title, uint32_t flags) {
  if (!tray_) return 1;
  tray_->balloon(text, title, flags);
  plat::pause(10000);  // the balloon's time, as callers expect
  return 1;
}

}  // namespace linkusb
