/*
 * Plays a USB box through its states: loader, RAM download, flash programmer, running firmware and
 * bootloader. Transfers from the PC enter fromPc(), which picks the handler by program_; what the
 * box-level cases leave over goes to box_, or to quzar_ in the Quzar personality. Answers leave
 * through toPc(), behind any firmware output still being gathered. mu_ guards the program state
 * and counters, portMu_ the port and workMu_ the action queue. Handlers run on the bus thread,
 * which unplug() joins, so they post unplugging and re-enumeration to the worker.
 */
#include "usbbox/usb_box.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace boxsim {

namespace {

constexpr uint16_t kBootloaderProduct = 0xF009;
constexpr size_t kMaxImage = 0x1000000;  // 24-bit addresses
constexpr uint8_t kIdentQuery[] = {0x04, 0x00, 0x00, 0xFC};
constexpr uint8_t kTesselReset[] = {0x04, 0x00, 0xF0, 0x0C};
constexpr uint8_t kTesselStart[] = {0x04, 0x00, 0x04, 0xF8};

// Firmware codes the box reports (HwSwInfo word 58): high byte = kind.
struct Codes {
  uint16_t product;
  uint16_t loader;
  uint16_t firmware;
};
constexpr Codes kCodes[] = {
    {3, 0x00FD, 0x0301},
    {4, 0x00FE, 0x0401},
    {8, 0x00FE, 0x0401},
    {13, 0x01F0, 0x0105},
};

// A product missing from the table gets the codes of product 4, the second entry.
const Codes& codesOf(uint16_t product) {
  for (const auto& c : kCodes)
    if (c.product == product) return c;
  return kCodes[1];
}

bool equals(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Reads the leading digits and stops at the first other character: "12A4" gives 12, "A12" gives 0.
// Clamping at each step keeps v * 10 within 64 bits and makes a too long number end at 0xFFFFFFFF
// instead of wrapping.
uint32_t decimal(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), 0xFFFFFFFFull);
  }
  return static_cast<uint32_t>(v);
}

// room counts the terminator and must be at least 1: with room 5, at most four characters are
// kept. Bytes after the terminator keep their old value.
void putText(uint8_t* dst, size_t room, const std::string& text) {
  const size_t n = std::min(text.size(), room - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

// Records may come in any order; a gap is filled with 0xFF. Four bytes at 0x10 in an empty image
// make it 0x14 bytes long, the first 16 of them 0xFF. A record that would pass the 24-bit limit is
// dropped whole, and the subtraction form of the test cannot overflow.
void write(std::vector<uint8_t>* image, uint32_t address, std::span<const uint8_t> bytes) {
  if (address >= kMaxImage || bytes.size() > kMaxImage - address) return;
  if (image->size() < address + bytes.size()) image->resize(address + bytes.size(), 0xFF);
  std::copy(bytes.begin(), bytes.end(), image->begin() + address);
}

}  // namespace

// Takes up to eight characters after the first "Version " in the image: "Version 4.57 build" gives
// "4.57". With no such text, or nothing usable behind it, the result is "0.00".
std::string imageVersion(std::span<const uint8_t> image) {
  static constexpr std::string_view kKey = "Version ";
  auto it = std::search(image.begin(), image.end(), kKey.begin(), kKey.end());
  if (it == image.end()) return "0.00";
  std::string v;
  for (it += static_cast<long>(kKey.size()); it != image.end() && v.size() < 8; ++it) {
    const char c = static_cast<char>(*it);
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) break;
    v += c;
  }
  return v.empty() ? "0.00" : v;
}

// The CRC-16 known from Modbus: low bit first, start value 0xFFFF, no final inversion. Empty data
// therefore gives 0xFFFF.
uint16_t bootCrc16(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

UsbBox::UsbBox(std::string busDir, UsbBoxConfig config, BoxConfig boxConfig)
    : dir_(std::move(busDir)),
      config_(std::move(config)),
      box_(std::move(boxConfig)),
      bootFlash_(config_.loaderMajor, config_.loaderMinor),
      programmer_(bootFlash_, [this] { post([this] { unplug(); }); }) {
  product_ = config_.productId;
  flash_ = config_.flashVersion;
  // The first match wins. Product 13 is the one that comes up from its flash by itself; the others
  // need a configured running version or a download. A configured running Quzar firmware overrides
  // the choice below.
  if (config_.productId == 13 && config_.inBootloader) {
    program_ = Program::Bootloader;
    product_ = kBootloaderProduct;
  } else if (!config_.runningVersion.empty()) {
    program_ = Program::Firmware;
    running_ = config_.runningVersion;
  } else if (config_.productId == 13 && !flash_.empty()) {
    program_ = Program::Firmware;
    running_ = flash_;
  }
  if (!running_.empty()) box_.updateConfig([&](BoxConfig& c) { c.firmwareVersion = running_; });
  if (config_.quzar) {
    // Created before quzar_, whose sink sends through it.
    framing_ = std::make_unique<quzar::UsbFraming>([this](std::span<const uint8_t> b) { toPc(b); },
                                                   [this] { post([this] { unplug(); }); });
    quzar_ = std::make_unique<quzar::QuzarFirmware>(config_.quzarInfo, config_.quzarCan, config_.quzarKLine);
    quzar_->setSink([this](std::span<const uint8_t> objects) { framing_->out(objects); });
    if (config_.quzarRunning) {
      program_ = Program::Firmware;
      running_ = config_.quzarInfo.versionCode;
    }
  }
  // The J2534 firmware's frames form a byte stream: gathered into few
  // transfers. Everything else keeps its own transfer (toPc).
  box_.setSink([this](std::span<const uint8_t> bytes) { toPcOut_.push(bytes); });
  box_.setUnplugHandler([this] { post([this] { unplug(); }); });
  // Started last, when the sinks and handlers its actions may reach are in place.
  worker_ = std::thread([this] { workerLoop(); });
}

// The order matters: the worker is joined first so that no posted action can plug the box in
// again, then unplug() ends the bus thread that calls fromPc(), and only then are the sinks
// cleared. Actions still queued are discarded.
UsbBox::~UsbBox() {
  {
    std::lock_guard<std::mutex> lock(workMu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  if (worker_.joinable()) worker_.join();
  unplug();
  if (quzar_) quzar_->setSink(nullptr);
  quzar_.reset();
  box_.setSink(nullptr);
}

// A configured class wins over the one derived from the product.
std::string UsbBox::defaultClass() const {
  if (!config_.interfaceClass.empty()) return config_.interfaceClass;
  if (config_.quzar) return std::string(plat::dev::kClassC);
  return std::string(config_.productId == 4 || config_.productId == 8 ? plat::dev::kClassC : plat::dev::kClassA);
}

plat::dev::SimDescriptor UsbBox::descriptor(uint16_t product, const std::string& cls) const {
  plat::dev::SimDescriptor d;
  d.vendorId = plat::dev::makerVendorId();
  d.productId = product;
  d.serial = config_.serial;
  d.interfaceClass = cls;
  d.hostDenied = config_.hostDenied;
  return d;
}

bool UsbBox::plug(std::string* error) {
  uint16_t product;
  {
    std::lock_guard<std::mutex> lock(mu_);
    product = product_;
  }
  // The bootloader presents an empty interface class.
  auto port = std::make_shared<UsbPort>(
      dir_, descriptor(product, product == kBootloaderProduct ? std::string() : defaultClass()),
      [this](std::span<const uint8_t> bytes) { fromPc(bytes); });
  if (!port->plug(error)) return false;
  {
    std::lock_guard<std::mutex> lock(portMu_);
    port_ = port;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Counts successful plugs only.
  ++enumerations_;
  return true;
}

void UsbBox::unplug() {
  std::shared_ptr<UsbPort> old;
  {
    std::lock_guard<std::mutex> lock(portMu_);
    old = std::move(port_);
  }
  if (old) old->unplug();  // joins the bus thread: never called on it
}

// Must run on the worker, as unplug() joins the bus thread. If the new port cannot be plugged, the
// box stays off the bus with product_ already changed, and a later plug() uses that id.
void UsbBox::reenumerate(uint16_t product, std::string interfaceClass) {
  unplug();
  {
    std::lock_guard<std::mutex> lock(mu_);
    product_ = product;
  }
  auto port = std::make_shared<UsbPort>(dir_, descriptor(product, interfaceClass),
                                        [this](std::span<const uint8_t> bytes) { fromPc(bytes); });
  if (!port->plug()) return;
  {
    std::lock_guard<std::mutex> lock(portMu_);
    port_ = port;
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++enumerations_;
}

// Actions run one at a time, in the order they were posted.
void UsbBox::post(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lock(workMu_);
    work_.push_back(std::move(action));
  }
  workCv_.notify_all();
}

void UsbBox::workerLoop() {
  std::unique_lock<std::mutex> lock(workMu_);
  for (;;) {
    workCv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
    // Stopping wins over queued work.
    if (stopping_) return;
    auto action = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    // What the box sent before the action was posted (the answer before a
    // reset, the frame before an unplug) reaches the PC first.
    toPcOut_.flush();
    // Runs without workMu_, so an action may itself post another.
    action();
    lock.lock();
  }
}

void UsbBox::toPc(std::span<const uint8_t> bytes) {
  toPcOut_.flush();  // after what the firmware sent before
  sendToPort(bytes);
}

bool UsbBox::sendToPort(std::span<const uint8_t> bytes) {
  // The copied pointer keeps the port alive during the send without holding portMu_, so unplug()
  // can take port_ away meanwhile.
  std::shared_ptr<UsbPort> port;
  {
    std::lock_guard<std::mutex> lock(portMu_);
    port = port_;
  }
  if (port) port->send(bytes);
  // Bytes sent while unplugged are simply lost. Reporting that as a failure would make an
  // OutputBatcher drop everything pushed later, even after a new plug.
  return true;
}

UsbBox::Program UsbBox::program() const {
  std::lock_guard<std::mutex> lock(mu_);
  return program_;
}
std::string UsbBox::runningVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}
std::string UsbBox::flashVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flash_;
}
uint16_t UsbBox::currentProduct() const {
  std::lock_guard<std::mutex> lock(mu_);
  return product_;
}
uint32_t UsbBox::downloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downloads_;
}
uint32_t UsbBox::recordsReceived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}
uint32_t UsbBox::enumerations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return enumerations_;
}
// n counts from now: after 5 records, refuseRecord(2) refuses the seventh. Zero cancels;
// repeatBlock() and unplugAfterRecords() count the same way.
void UsbBox::refuseRecord(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  refuseAt_ = n ? records_ + n : 0;
}
void UsbBox::repeatBlock(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  repeatAt_ = n ? records_ + n : 0;
  repeated_ = false;
}
void UsbBox::unplugAfterRecords(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  unplugAt_ = n ? records_ + n : 0;
}
void UsbBox::silenceIdentification(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  silentIdents_ = n;
}
void UsbBox::overrideIdentification(std::vector<uint8_t> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  identOverride_ = std::move(answer);
}

// RAM and the running program are lost, flash is kept. Product 13 starts its flash firmware again;
// the others wait in the loader for a new download. The port returns under the current product_.
bool UsbBox::powerCycle(std::string* error) {
  unplug();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ram_.clear();
    running_.clear();
    program_ = Program::Loader;
    if (config_.productId == 13 && !flash_.empty()) {
      program_ = Program::Firmware;
      running_ = flash_;
    }
  }
  return plug(error);
}

// The flash programmer runs from RAM: it answers the 0xFE sub-commands; the
// restart command starts the loader in flash again.
void UsbBox::programmerFromPc(std::span<const uint8_t> bytes) {
  // Leaves the programmer without an answer; the emptied RAM means the loader needs a new download
  // before it can start anything.
  if (equals(bytes, kTesselReset)) {
    std::lock_guard<std::mutex> lock(mu_);
    program_ = Program::Loader;
    ram_.clear();
    return;
  }
  if (auto a = programmer_.command(bytes)) toPc(*a);
}

// Counts one record and returns true when it must not be acknowledged. An unplug request is
// cleared once it hits; a refusal hits a single record, because records_ moves past refuseAt_.
// Records are counted before their content is checked, so malformed ones that reach this point
// count too.
bool UsbBox::recordFault() {
  std::lock_guard<std::mutex> lock(mu_);
  ++records_;
  if (unplugAt_ != 0 && records_ == unplugAt_) {
    unplugAt_ = 0;
    post([this] { unplug(); });
    return true;  // gone before it could answer
  }
  return refuseAt_ != 0 && records_ == refuseAt_;
}

// Switches the state under mu_, then gives box_ the same version after the lock is released.
void UsbBox::runFirmware(std::string version) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    program_ = Program::Firmware;
    running_ = version;
    ram_.clear();  // the next RAM download starts empty
  }
  box_.updateConfig([&](BoxConfig& c) { c.firmwareVersion = version; });
}

// The order of the tests decides who answers. The bootloader and the flash programmer take their
// transfers before the identification query is looked at, since both use their own command
// formats.
void UsbBox::fromPc(std::span<const uint8_t> bytes) {
  if (config_.quzar) return quzarFromPc(bytes);
  Program program = this->program();
  if (program == Program::Bootloader) return bootBlock(bytes);
  if (program == Program::FlashProgrammer) return programmerFromPc(bytes);
  // A loader whose flash was erased and never written again does not run.
  if (program == Program::Loader && !bootFlash_.bootable()) return;
  if (equals(bytes, kIdentQuery)) return identification();
  // Seven bytes is the shortest frame: 01, one byte, a two-byte length, FE, the sub-command and
  // the closing 02. The test lets the handlers read f[5] without a further check.
  if (bytes.size() >= 7 && bytes[0] == 0x01 && bytes[4] == 0xFE) {
    return program == Program::Loader ? loaderFrame(bytes) : firmwareFrame(bytes);
  }
  const bool tessel = config_.productId == 4 || config_.productId == 8;
  if (program == Program::Loader) {
    if (tessel && equals(bytes, kTesselStart)) {
      std::vector<uint8_t> image;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // A start with nothing downloaded is ignored without an answer.
        if (ram_.empty()) return;
        image = ram_;
        ++downloads_;
        static constexpr std::string_view kMark = kFlashProgrammerMark;
        // An image with this mark becomes the flash programmer instead of the J2534 firmware, so
        // box_ and its version stay untouched.
        if (std::search(image.begin(), image.end(), kMark.begin(), kMark.end()) != image.end()) {
          program_ = Program::FlashProgrammer;
          return;
        }
      }
      // Called after the block above has released mu_, which runFirmware() takes itself.
      runFirmware(imageVersion(image));
    } else if (tessel && bytes.size() >= 8 && bytes[1] == 0x00 && bytes[2] == 0x03) {
      tesselRecord(bytes);
    }
    return;  // a loader ignores what it does not know
  }
  if (config_.productId == 4 && equals(bytes, kTesselReset)) {
    std::lock_guard<std::mutex> lock(mu_);
    program_ = Program::Loader;
    running_.clear();
    ram_.clear();
    return;
  }
  box_.receive(bytes.data(), bytes.size());
}

// The Quzar personality: the loader takes the same download records as the
// J2534 one; its end starts the Quzar firmware, which answers everything
// (its identification too, as group 0 object 0).
void UsbBox::quzarFromPc(std::span<const uint8_t> bytes) {
  const bool ident = equals(bytes, kIdentQuery);
  if (ident) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the program is looked at, so here a running firmware stays silent too; in the
    // J2534 personality only the loader does.
    if (silentIdents_ > 0) {
      --silentIdents_;
      return;
    }
  }
  if (equals(bytes, kTesselReset)) {  // download start: the firmware gives way to the loader
    std::lock_guard<std::mutex> lock(mu_);
    program_ = Program::Loader;
    running_.clear();
    ram_.clear();
    return;
  }
  if (program() == Program::Firmware) return quzar_->receive(bytes);
  if (ident) return quzarIdentification();
  if (equals(bytes, kTesselStart)) {
    std::vector<uint8_t> image;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ram_.empty()) return;
      image = std::move(ram_);
      // A moved-from vector has no guaranteed content, so it is emptied explicitly for the next
      // download.
      ram_.clear();
      ++downloads_;
      program_ = Program::Firmware;
      running_ = imageVersion(image);
    }
    return;
  }
  if (bytes.size() >= 8 && bytes[1] == 0x00 && bytes[2] == 0x03) tesselRecord(bytes);
}

// A configured answer goes out unchanged and takes precedence over the two built-in forms.
void UsbBox::quzarIdentification() {
  if (!config_.quzarLoaderAnswer.empty()) return toPc(config_.quzarLoaderAnswer);
  if (config_.quzarLoader == UsbBoxConfig::QuzarLoader::Bootloader101) {
    std::array<uint8_t, 24> a{};
    a[0] = 0x15;
    return toPc(a);
  }
  std::array<uint8_t, 22> a{};
  a[0] = 0x16;
  a[1] = 0x40;
  // Seven characters fill bytes 6 to 12 and end just before the text at 13; a shorter serial
  // leaves zeros.
  const std::string serial = config_.serial.substr(0, 7);
  std::memcpy(a.data() + 6, serial.data(), serial.size());
  putText(a.data() + 13, 5, "LDR");
  a[18] = static_cast<uint8_t>(config_.quzarLoaderCode);
  a[19] = static_cast<uint8_t>(config_.quzarLoaderCode >> 8);
  a[20] = 2;
  a[21] = 1;
  toPc(a);
}

void UsbBox::identification() {
  const uint16_t product = config_.productId;
  std::string running;
  Program program;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = running_;
    program = program_;
  }
  if (program == Program::Loader) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (silentIdents_ > 0) {
        --silentIdents_;
        return;
      }
      // The override stands in for the loader's answer only; a running firmware still identifies
      // itself.
      if (!identOverride_.empty()) return toPc(std::vector<uint8_t>(identOverride_));
    }
    std::array<uint8_t, 22> a{};
    a[0] = 0x16;
    a[4] = 0x01;
    const std::string serial = config_.serial.substr(0, 7);
    std::memcpy(a.data() + 6, serial.data(), serial.size());
    putText(a.data() + 13, 5, "LDR");
    // Sent low byte first: product 13 has loader code 0x01F0, which gives F0 01.
    const uint16_t code = codesOf(product).loader;
    a[18] = static_cast<uint8_t>(code);
    a[19] = static_cast<uint8_t>(code >> 8);
    a[20] = bootFlash_.minor();
    a[21] = bootFlash_.major();
    return toPc(a);
  }
  const BoxConfig bc = box_.config();
  std::array<uint8_t, 64> a{};
  a[0] = 0x40;
  // The record starts after two header bytes, so the offsets below are relative to it: rec + 58 is
  // byte 60 of the answer.
  uint8_t* rec = a.data() + 2;
  rec[0] = bc.boardNumber;
  rec[2] = bc.revision;
  // The firmware reports its serial as a 32-bit number, while the loader sends it as text.
  const uint32_t serial = decimal(config_.serial);
  std::memcpy(rec + 4, &serial, 4);
  putText(rec + 13, 9, running);
  putText(rec + 22, 16, bc.hardwareName);
  putText(rec + 38, 16, bc.manufacturer);
  std::memcpy(rec + 54, &bc.productionDate, 4);
  const uint16_t code = codesOf(product).firmware;
  std::memcpy(rec + 58, &code, 2);
  // "4.57" gives major 4 and minor 57, packed as 0x0439. Parts that cannot be read stay 0.
  unsigned major = 0, minor = 0;
  std::sscanf(running.c_str(), "%u.%u", &major, &minor);
  const uint16_t version = static_cast<uint16_t>(((major & 0xFF) << 8) | (minor & 0xFF));
  std::memcpy(rec + 60, &version, 2);
  toPc(a);
}

// A record is its total length, 00, 03, the data count, a three-byte address with the high byte
// first, the data and a checksum. Example: 0A 00 03 02 00 01 00 AA BB 75 puts AA BB at 0x000100;
// the first nine bytes add up to 0x175, of which 0x75 is kept.
void UsbBox::tesselRecord(std::span<const uint8_t> r) {
  if (recordFault()) return;  // refused: no answer
  // Seven header bytes and the checksum make 8. Callers pass at least that many, so this cannot
  // wrap.
  const size_t n = r.size() - 8;
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < r.size(); ++i) sum = static_cast<uint8_t>(sum + r[i]);
  // The length is a single byte, so a transfer longer than 255 bytes gets the negative answer.
  if (r[0] != r.size() || r[3] != n || sum != r.back()) {
    const uint8_t nak[] = {0x02, 0xFF};
    return toPc(nak);
  }
  const uint32_t address = (uint32_t{r[4]} << 16) | (uint32_t{r[5]} << 8) | r[6];
  {
    std::lock_guard<std::mutex> lock(mu_);
    write(&ram_, address, r.subspan(7, n));
  }
  // Follows the same rule as a record: six bytes long, and 06 + 03 gives the checksum 09.
  const uint8_t ack[] = {0x06, 0x00, 0x03, 0x00, 0x00, 0x09};
  toPc(ack);
}

// The length counts the status and the data. Status 1 without data goes out as 01 00 01 00 FE 01
// 02.
void UsbBox::answerSub(uint8_t status, std::span<const uint8_t> data) {
  const size_t n = data.size() + 1;
  std::vector<uint8_t> f = {0x01, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xFE, status};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(0x02);
  toPc(f);
}

void UsbBox::loaderFrame(std::span<const uint8_t> f) {
  // n counts the sub-command and its data; five bytes before them and the closing 02 make n + 6. A
  // frame that breaks this gets no answer, and n - 1 below relies on the test for zero.
  const size_t n = f[2] | (f[3] << 8);
  if (n == 0 || f.size() != n + 6 || f.back() != 0x02) return;
  const uint8_t sub = f[5];
  const auto data = f.subspan(6, n - 1);
  const uint16_t product = config_.productId;
  switch (sub) {
    case 0x02: {
      // The first three data bytes are the address, high byte first. A record that is too short or
      // picked for a fault is left unanswered.
      if (data.size() < 3 || recordFault()) return;
      const uint32_t address = (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2];
      {
        std::lock_guard<std::mutex> lock(mu_);
        write(&ram_, address, data.subspan(3));
      }
      return answerSub(1);
    }
    case 0x03:
    case 0x04: {
      std::lock_guard<std::mutex> lock(mu_);
      // The next two polls with sub-command 05 answer busy (1, 1), the third answers 0.
      busyPolls_ = 2;
      break;
    }
    case 0x05: {
      uint8_t busy;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // In this answer the status byte carries the busy flag, not success.
        busy = busyPolls_ > 0 ? 1 : 0;
        if (busyPolls_ > 0) --busyPolls_;
      }
      return answerSub(busy);
    }
    case 0x11: {
      if (data.size() != 48) return answerSub(0);
      std::lock_guard<std::mutex> lock(mu_);
      // Copies the RAM image to flash without starting it; the running program changes on a later
      // restart.
      flashImage_ = ram_;
      // The version field is ten bytes at offset 18 and may lack a terminator, so strnlen bounds
      // the read.
      flash_ = std::string(reinterpret_cast<const char*>(data.data() + 18), strnlen(reinterpret_cast<const char*>(data.data() + 18), 10));
      ++downloads_;
      busyPolls_ = 1;
      break;
    }
    case 0x10: {
      std::array<uint8_t, 48> id;
      id.fill(0xFF);
      id[0] = 0x31;
      id[1] = 0x05;
      putText(id.data() + 2, 12, "Relay KV 2G");
      // Same offset as the version field of sub-command 11, but cut to nine characters to leave
      // room for the terminator.
      putText(id.data() + 18, 10, flashVersion());
      id[28] = 0x05;
      id[29] = 0x01;
      return answerSub(1, id);
    }
    case 0x0A: {  // start the image downloaded into RAM
      std::vector<uint8_t> image;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // With empty RAM there is nothing to start and no answer is sent.
        if (ram_.empty()) return;
        image = ram_;
        ++downloads_;
      }
      return runFirmware(imageVersion(image));
    }
    case 0x0C: {  // restart: the firmware in flash, if any
      const std::string flash = flashVersion();
      if (product == 13 && !flash.empty()) runFirmware(flash);
      return;
    }
    case 0x09:
      if (product == 13) post([this] { reenumerate(13, defaultClass()); });
      return;
    default:
      return answerSub(0);
  }
  answerSub(1);
}

// Handles the commands that download to, restart or leave a running firmware; other frames go on
// to box_. The early returns matter, because a frame taken here must not reach box_ as well.
void UsbBox::firmwareFrame(std::span<const uint8_t> f) {
  const uint16_t product = config_.productId;
  // A command without data: the length field is 1, for the sub-command alone.
  const bool reset = f.size() == 7 && f[2] == 1 && f[3] == 0 && f[6] == 0x02;
  auto toLoader = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    program_ = Program::Loader;
    running_.clear();
    ram_.clear();
  };
  // The running firmware takes a RAM download too: FE 0A then starts it.
  if (f[5] == 0x02 || f[5] == 0x05) return loaderFrame(f);
  // With a download in RAM this starts it. Without one, product 3 falls back to its loader and
  // product 13 lets box_ have the frame.
  if (reset && f[5] == 0x0A && (product == 3 || product == 13)) {
    bool downloaded;
    {
      std::lock_guard<std::mutex> lock(mu_);
      downloaded = !ram_.empty();
    }
    if (downloaded) return loaderFrame(f);
    if (product == 3) return toLoader();
  }
  if (reset && f[5] == 0x09 && product == 13) {
    // The state changes at once and the port later, so a transfer arriving in between already
    // meets the loader.
    toLoader();
    return post([this] { reenumerate(13, defaultClass()); });
  }
  if (reset && f[5] == 0x0C && product == 13) {
    const std::string flash = flashVersion();
    if (flash.empty()) return toLoader();
    return runFirmware(flash);
  }
  box_.receive(f.data(), f.size());
}

// A block has an eight-byte header, low bytes first: CRC, class, payload length and service. The
// CRC covers all that follows it: with a payload of 4, the block is 12 bytes and the CRC runs over
// the last 10. Blocks shorter than the header get no answer.
void UsbBox::bootBlock(std::span<const uint8_t> b) {
  if (b.size() < 8) return;
  const uint16_t blockClass = static_cast<uint16_t>(b[2] | (b[3] << 8));
  const size_t len = b[4] | (b[5] << 8);
  const uint16_t service = static_cast<uint16_t>(b[6] | (b[7] << 8));
  // Echoes the class and service of the request. The payload length 12 is the 20 bytes less the
  // header, and the CRC is computed last because it covers the other fields.
  auto answer = [&](uint8_t status) {
    std::array<uint8_t, 20> a{};
    a[2] = b[2];
    a[3] = b[3];
    a[4] = 12;
    a[6] = b[6];
    a[7] = b[7];
    a[13] = 2;
    a[16] = status;
    const uint16_t crc = bootCrc16(std::span<const uint8_t>(a).subspan(2));
    a[0] = static_cast<uint8_t>(crc);
    a[1] = static_cast<uint8_t>(crc >> 8);
    toPc(a);
  };
  const uint16_t crc = static_cast<uint16_t>(b[0] | (b[1] << 8));
  if (b.size() != 8 + len || bootCrc16(b.subspan(2, 6 + len)) != crc) return answer(0x21);
  const auto payload = b.subspan(8, len);
  if (service == 0x0CE4 && blockClass == 1) {
    if (payload.size() < 4) return answer(0x21);
    // Called outside mu_, which recordFault() locks itself.
    bool refuse = recordFault();
    bool repeat = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Asks for one block twice: if record 5 is hit, it is answered with 10 and not stored. The
      // resend counts as record 6 and is stored, because repeated_ is set by then.
      if (repeatAt_ != 0 && records_ == repeatAt_ && !repeated_) {
        repeated_ = true;
        repeatAt_ = records_ + 1;  // the resend is the next record
        repeat = true;
      }
      // Appended in order of arrival, without the four leading payload bytes. Blocks answered as
      // refused or repeated are left out, so a resend does not put their data in twice.
      if (!refuse && !repeat) bootImage_.insert(bootImage_.end(), payload.begin() + 4, payload.end());
    }
    if (refuse) return answer(0x20);
    return answer(repeat ? 10 : 1);
  }
  if (service == 0x37 && blockClass == 0) {  // open
    std::lock_guard<std::mutex> lock(mu_);
    bootImage_.clear();
  } else if (service == 0x37 && blockClass == 2) {  // image check
    if (payload.size() < 7) return answer(0x21);
    // High byte first, unlike the header fields: 12 34 means 0x1234.
    const uint16_t want = static_cast<uint16_t>((payload[5] << 8) | payload[6]);
    bool good;
    {
      std::lock_guard<std::mutex> lock(mu_);
      good = bootCrc16(bootImage_) == want;
      if (!good) bootImage_.clear();  // nothing is started from a bad image
    }
    return answer(good ? 1 : 0x22);
  } else if (service == 0x16) {  // finish: the new firmware starts from flash
    std::vector<uint8_t> image;
    {
      std::lock_guard<std::mutex> lock(mu_);
      image = bootImage_;
    }
    // Finishing without an image gets no answer and leaves the bootloader running.
    if (image.empty()) return;
    const std::string version = imageVersion(image);
    {
      std::lock_guard<std::mutex> lock(mu_);
      flashImage_ = image;
      flash_ = version;
      ++downloads_;
    }
    // Takes mu_ itself, so the block above must end first. The PC gets no answer to this command;
    // it sees the box leave the bus and return as product 13.
    runFirmware(version);
    std::string cls = defaultClass();
    return post([this, cls] { reenumerate(13, cls); });
  }
  // Reached by the open command and by services not handled above, which are acknowledged as well.
  answer(1);
}

// Runs one text command on the box and returns false for a line it does not understand, including
// one that lacks its number. "unplug" works with either personality; the other commands need the
// Quzar parts.
bool usbBoxCommand(UsbBox& box, const std::string& line) {
  std::istringstream in(line);
  std::string word, what;
  in >> word;
  if (word == "unplug") {
    box.unplug();
    return true;
  }
  quzar::QuzarFirmware* fw = box.quzarFirmware();
  quzar::UsbFraming* framing = box.quzarFraming();
  if (word == "unplug-mid" && framing) {
    framing->unplugMidNext();
    return true;
  }
  // The box creates its firmware and framing together, so testing fw covers the framing calls
  // below too.
  if (word != "quzar" || fw == nullptr || !(in >> what)) return false;
  uint32_t n = 0;
  if (what == "stop") fw->sendFlowStatus(true);
  else if (what == "resume") fw->sendFlowStatus(false);
  else if (what == "split") framing->splitNext();
  else if (what == "batch" && (in >> n)) framing->batchNext(n);
  else if (what == "flood" && (in >> n)) fw->flood(n);
  else if (what == "debug") {
    std::string text;
    // Takes the rest of the line: leading blanks are skipped, those inside the text stay.
    std::getline(in >> std::ws, text);
    fw->sendDebugText(text);
  } else return false;
  return true;
}

}  // namespace boxsim
