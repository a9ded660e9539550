// Fixture for the QZ2kkv1u suites: a temporary folder with the registry hive
// (the interface key's Dll value points into it, so it is the library's home
// folder for firmware files and the debug log), a simulated USB bus, the
// simulator's vehicle (CAN1 and the K-line) behind the Quzar boxes, the
// library loaded by path (fresh per test) and an eventfd registered as the
// client's event.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/simulator.h"
#include "can/can_firmware.h"
#include "kline/line_vehicle.h"
#include "platform/library.h"
#include "quzar.h"
#include "support/TestEnv.h"
#include "usbbox/usb_box.h"

namespace qztest {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kInterfaceKey = "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1u";

// The first byte is the length of the whole object, itself included: a two-byte payload gives 5.
// It is a single byte, so a payload may hold at most 252 bytes.
inline Bytes object(uint8_t group, uint8_t oid, Bytes payload = {}) {
  Bytes o = {static_cast<uint8_t>(3 + payload.size()), group, oid};
  o.insert(o.end(), payload.begin(), payload.end());
  return o;
}

// The buffer starts as zeros, so the group byte stays 0 and short names are zero-padded. The short
// name fills at most bytes 4 to 12 and the file name bytes 13 to 26; longer text is cut without a
// terminator.
inline Bytes openRequest(uint8_t port, const std::string& shortName, const std::string& file = {}) {
  Bytes o(QZ_DRIVER_OPEN_REQ_LEN, 0);
  o[0] = QZ_DRIVER_OPEN_REQ_LEN;
  o[2] = QZ_OID_DriverOpenReq;
  o[3] = port;
  std::memcpy(o.data() + 4, shortName.data(), std::min<size_t>(shortName.size(), 9));
  std::memcpy(o.data() + 13, file.data(), std::min<size_t>(file.size(), 14));
  return o;
}

// CanL2TxObjectReq for an 11-bit frame (the simulator's layout).
inline Bytes canTx(uint32_t id, Bytes data) {
  Bytes o(18, 0);
  o[0] = 18;
  o[1] = QZ_GID_CanL2;
  o[2] = QZ_OID_CanL2TxObjectReq;
  o[5] = static_cast<uint8_t>(data.size());
  // The identifier is left-aligned over two bytes: 0x123 becomes 0x24 here (upper eight bits) and
  // 0x60 in the next byte (lower three bits).
  o[6] = static_cast<uint8_t>(id >> 3);
  o[7] = static_cast<uint8_t>((id & 7) << 5);
  std::memcpy(o.data() + 10, data.data(), std::min<size_t>(data.size(), 8));
  return o;
}
// Reverses the split made in canTx: 0x24 and 0x60 give 0x120 | 3 = 0x123. The object must hold at
// least 8 bytes.
inline uint32_t canRxId(const Bytes& ind) { return (uint32_t{ind[6]} << 3) | (ind[7] >> 5); }

// An Intel-hex firmware file whose image ends in "Version <v>".
inline std::string makeFirmware(const std::string& path, const std::string& version, size_t size = 300,
                                uint32_t base = 0x1000, size_t lineBytes = 16) {
  std::vector<uint8_t> image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7);
  const std::string tag = "Version " + version;
  // The tag ends one byte before the image does, leaving room for the closing zero. With 300 bytes
  // and "Version 2.05" (12 characters) it covers offsets 287 to 298, so size must exceed the tag's
  // length.
  std::copy(tag.begin(), tag.end(), image.end() - static_cast<long>(tag.size()) - 1);
  image.back() = 0;
  std::string text;
  char buf[8];
  // One data record per pass, the last one possibly shorter. lineBytes must lie between 1 and 255,
  // because the record's length field has two hex digits and a step of 0 would never end.
  for (size_t off = 0; off < size; off += lineBytes) {
    const size_t n = std::min(lineBytes, size - off);
    const uint32_t addr = base + static_cast<uint32_t>(off);
    // The checksum starts with the length and both address bytes; the record type 00 adds nothing.
    // For 16 bytes at 0x1000 it starts at 0x20, the data bytes are added modulo 256, and the
    // record ends with the negated sum.
    uint8_t sum = static_cast<uint8_t>(n + (addr >> 8) + addr);
    std::snprintf(buf, sizeof buf, "%02zX", n);
    text += std::string(":") + buf;
    // Only 16 address bits are written and no extended address record is produced, so base + size
    // should stay within 0x10000.
    std::snprintf(buf, sizeof buf, "%04X", addr & 0xFFFF);
    text += std::string(buf) + "00";
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "%02X", image[off + i]);
      text += buf;
      sum = static_cast<uint8_t>(sum + image[off + i]);
    }
    std::snprintf(buf, sizeof buf, "%02X\n", static_cast<uint8_t>(-sum));
    text += buf;
  }
  text += ":00000001FF\n";
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

// SetUp prepares the registry key and bus folder before loading the library; tests then plug
// boxes, open a port and read objects. The object helpers go through the three function pointers,
// which are usable only while lib_ is loaded.
class QuzarUsbTest : public testenv::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // The trailing slash lets file names be appended directly, as the Dll value below does.
    home_ = dir_.path().string() + "/";
    bus_ = dir_.file("bus");
    std::filesystem::create_directory(bus_);
    ::setenv("QUARVO_SIMBUS_DIR", bus_.c_str(), 1);
    interfaceKey().setString("Dll", home_ + "QZ2kkv1u.so");
    lib_ = plat::Library::load(testenv::libraryPath("QZ2kkv1u.so"));
    ASSERT_TRUE(lib_.loaded()) << lib_.error();
    setEvent_ = lib_.function<QZSETEVENT_FN>("QZSETEVENT");
    write_ = lib_.function<QZWROBJECT_FN>("QZWROBJECT");
    read_ = lib_.function<QZRDOBJECT_FN>("QZRDOBJECT");
    ASSERT_TRUE(setEvent_ && write_ && read_);
    event_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_EQ(setEvent_(event_), QZ_OK);
  }

  void TearDown() override {
    // The close request must come before the unload, since write_ points into the library. The
    // boxes go after the library and the event last, so neither disappears while the library is
    // still loaded. The checks matter because TearDown also runs when an assertion in SetUp
    // failed.
    if (write_) write_(object(0, QZ_OID_DriverCloseReq).data());
    lib_.unload();
    boxes_.clear();
    if (event_ >= 0) ::close(event_);
  }

  static plat::reg::Key interfaceKey() { return machineKey(kInterfaceKey); }

  // The configuration refers to the CAN bus and K-line owned by sim_, so a box made from it must
  // not outlive sim_.
  boxsim::UsbBoxConfig quzarBox(const std::string& serial = "000345") {
    boxsim::UsbBoxConfig c;
    c.productId = 4;
    c.serial = serial;
    c.quzar = true;
    c.quzarCan = sim_.can().bus("CAN1");
    c.quzarKLine = sim_.lines().kLine();
    return c;
  }
  boxsim::UsbBox& plug(boxsim::UsbBoxConfig c) {
    // Held by pointer, so the returned reference stays valid when further boxes are plugged, until
    // TearDown clears the list.
    boxes_.push_back(std::make_unique<boxsim::UsbBox>(bus_, std::move(c)));
    std::string error;
    EXPECT_TRUE(boxes_.back()->plug(&error)) << error;
    return *boxes_.back();
  }
  boxsim::UsbBox& plugRunning(const std::string& serial = "000345") {
    auto c = quzarBox(serial);
    c.quzarRunning = true;
    return plug(c);
  }

  uint16_t write(const Bytes& o) { return write_(o.data()); }

  // Reads once; the object or empty with *result.
  Bytes readOnce(uint16_t* result) {
    // An object's length is one byte, so 256 bytes hold the longest one.
    uint8_t buf[256];
    *result = read_(buf);
    return *result == QZ_OK ? Bytes(buf, buf + buf[0]) : Bytes{};
  }
  bool waitEvent(int timeoutMs) {
    pollfd p{event_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    uint64_t v;
    // Reading resets the eventfd's counter, so several signals may collapse into one wake-up. A
    // caller should therefore read until no object is left before waiting again.
    return ::read(event_, &v, sizeof v) == sizeof v;
  }
  // Reads (waiting on the event) until an object matching `want` arrives;
  // the objects before it are kept in skipped_. Empty after timeoutMs.
  Bytes readUntil(const std::function<bool(const Bytes&)>& want, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      uint16_t r;
      Bytes o = readOnce(&r);
      if (r == QZ_OK) {
        if (want(o)) return o;
        skipped_.push_back(o);
        // The deadline is checked only once the queue is empty, so objects already waiting are
        // examined even with a timeout of 0.
        continue;
      }
      // Keeps the code that ended the latest run of reads, so a test can tell a time-out from an
      // error. Successful reads leave it unchanged.
      lastResult_ = r;
      if (r != QZERR_RD_NO_OBJ_AVAILABLE) return {};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      // Waits in slices of at most 100 ms, so the queue is polled again even without a signal;
      // that is why the result can be ignored.
      waitEvent(static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
  }
  Bytes readObject(uint8_t group, uint8_t oid, int timeoutMs = 3000) {
    return readUntil([&](const Bytes& o) { return o[1] == group && o[2] == oid; }, timeoutMs);
  }
  // Writes an open request and returns the confirmation's text ("" = open);
  // "<no confirmation>" when none came.
  std::string open(uint8_t port = 0, const std::string& name = "NO_FW", const std::string& file = {}) {
    if (write(openRequest(port, name, file)) != QZ_OK) return "<write failed>";
    Bytes conf = readObject(QZ_GID_Driver, QZ_OID_DriverOpenConf, 100);
    if (conf.size() != QZ_DRIVER_OPEN_CONF_LEN) return "<no confirmation>";
    // The text starts after the three header bytes; strnlen bounds it to 81 characters should the
    // terminator be absent.
    return std::string(reinterpret_cast<const char*>(conf.data() + 3), strnlen(reinterpret_cast<const char*>(conf.data() + 3), 81));
  }

  std::string home_;
  std::string bus_;
  // Declared before boxes_, so it is destroyed after them.
  boxsim::Simulator sim_;
  std::vector<std::unique_ptr<boxsim::UsbBox>> boxes_;
  plat::Library lib_;
  QZSETEVENT_FN setEvent_ = nullptr;
  QZWROBJECT_FN write_ = nullptr;
  QZRDOBJECT_FN read_ = nullptr;
  int event_ = -1;
  // Grows over all readUntil calls of a test, in order of arrival; nothing here clears it.
  std::vector<Bytes> skipped_;
  uint16_t lastResult_ = 0;
};

}  // namespace qztest
