#include "NetComm.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "Discovery.h"
#include "NetSettings.h"
#include "RxRing.h"
#include "link/ErrorCodes.h"
#include "link/ErrorException.h"
#include "link/FirmwareFile.h"
#include "link/Trace.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace linknet {

struct CNetComm::Session {
  plat::Event dataEvent{plat::Reset::Auto};
  plat::net::TcpStream stream;
  std::mutex rxLock;
  RxRing rx{0};  // sized when the reader thread starts
  std::atomic<bool> closed{false};
};

namespace {

constexpr const char* kOpenFailed = "StartCommunication() --> CreateFile() failed";
// The reader waits on its socket and its exit event at once; this bound only
// guards against a wait that nothing ends.
constexpr uint32_t kReceiveWaitMs = 1000;
constexpr uint32_t kFullBufferWaitMs = 10;
constexpr size_t kReceiveChunk = 16 * 1024;

void copyName(char (&field)[16], const std::string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// The serial number text as the record's number; 0 when it is not decimal.
uint32_t serialNumberOf(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// Finds the box by serial number or device name; fills address and port.
void lookUp(NetSettings& s) {
  const bool bySerial = s.lookup == Lookup::BySerialNumber;
  const std::string wanted = bySerial ? s.serialNumber : s.deviceName;
  std::string error;
  auto answer = discover(
      [&](const IAmAnswer& a) { return (bySerial ? a.serialNumber : a.deviceName) == wanted; },
      CNetComm::kDiscoveryTimeoutMs, &error);
  if (!answer) {
    LINK_THROW(linklayer::code::kOpenDevice, kOpenFailed,
               std::string(bySerial ? "Serialnumber " : "Devicename ") + wanted + " not found: " + error);
  }
  if (answer->busy()) LINK_THROW(linklayer::code::kOpenDevice, kOpenFailed, "device " + wanted + " is busy");
  if (answer->tkPort == 0 || answer->tkPort > 65535) {
    LINK_THROW(linklayer::code::kOpenDevice, kOpenFailed, "device " + wanted + " announced no Tk Port");
  }
  s.address = answer->address;
  s.tkPort = static_cast<uint16_t>(answer->tkPort);
  s.serialNumber = answer->serialNumber;
  s.deviceName = answer->deviceName;
}

}  // namespace

CNetComm::~CNetComm() { StopCommunication(); }

void CNetComm::StartCommunication(const char* keyPath, const char* selector, uint32_t /*mode*/) {
  keyPath_ = keyPath ? keyPath : "";
  try {
    session_ = std::make_shared<Session>();
  } catch (const std::system_error&) {
    LINK_THROW(linklayer::code::kCreateEvent, "StartCommunication() --> CreateEvent() failed", "m_hDataEvent");
  }

  NetSettings settings = readSettings(keyPath, selector);
  if (settings.lookup != Lookup::ByAddress) lookUp(settings);

  hwSwInfo_.serialNumber = serialNumberOf(settings.serialNumber);
  copyName(hwSwInfo_.name1, settings.deviceName);
  copyName(hwSwInfo_.name2, settings.vendor);

  std::string error;
  auto stream = plat::net::TcpStream::connect(settings.address, settings.tkPort, kConnectTimeoutMs, &error);
  if (!stream) {
    LINK_THROW(linklayer::code::kOpenDevice, kOpenFailed,
               "m_hPort = connect(" + settings.address + ":" + std::to_string(settings.tkPort) +
                   ") failed: " + error);
  }
  stream->setNoDelay(true);
  session_->stream = std::move(*stream);
  linklayer::trace("CComm::StartCommunication() : connected to %s:%u\n", settings.address.c_str(),
              static_cast<unsigned>(settings.tkPort));
}

void CNetComm::StopCommunication() {
  std::scoped_lock guard(writeLock_, readLock_);
  if (session_) session_->stream.shutdown();  // wakes the reader at once
  reader_.stop(kReaderStopMs);
  reader_ = plat::Thread();
  wait_ = Wait::Undecided;
  // The socket and the event go with the last holder of the session: here,
  // or a reader that did not end in time.
  session_.reset();
}

uint32_t CNetComm::Write(const uint8_t* frame, uint32_t length) {
  std::lock_guard guard(writeLock_);
  if (!session_ || length == 0 || session_->closed) return 0;
  if (!session_->stream.sendAll(frame, length)) {
    session_->closed = true;
    return 0;
  }
  return length;
}

uint32_t CNetComm::Read(uint8_t* buffer, uint32_t size) {
  std::lock_guard guard(readLock_);
  if (!session_ || buffer == nullptr || size == 0) return 0;
  if (wait_ == Wait::OnEvent) {
    std::lock_guard rx(session_->rxLock);
    return static_cast<uint32_t>(session_->rx.read(buffer, size));
  }
  const long n = session_->stream.receiveNow(buffer, size);
  if (n > 0) return static_cast<uint32_t>(n);
  if (n == 0 || n == -2) session_->closed = true;  // closed by the box, or the socket failed
  return 0;
}

uint32_t CNetComm::GetEvent() {
  std::lock_guard guard(readLock_);
  if (!session_ || wait_ == Wait::OnInputHandle) return 0;
  if (wait_ == Wait::Undecided) {
    // What Read took from the socket so far is delivered; the thread takes
    // the rest, in order, since Read waits for this lock.
    try {
      std::lock_guard rx(session_->rxLock);
      session_->rx = RxRing(kRxBufferSize);
      reader_ = plat::Thread([s = session_](plat::Event& exit) { readLoop(s, exit); });
    } catch (const std::exception& e) {
      // The consumer then polls Read, which keeps taking from the socket.
      linklayer::trace("CComm::GetEvent() : CreateThread() failed: %s\n", e.what());
      return 0;
    }
    wait_ = Wait::OnEvent;
  }
  return session_->dataEvent.handle();
}

uint32_t CNetComm::GetInputHandle() {
  std::lock_guard guard(readLock_);
  if (!session_ || wait_ == Wait::OnEvent) return 0;
  wait_ = Wait::OnInputHandle;
  return session_->stream.readableHandle();
}

bool CNetComm::IsLost() const {
  // The session lives from the start to the stop; the flag is atomic.
  std::lock_guard guard(readLock_);
  return session_ && session_->closed;
}

int CNetComm::GetFirmwareFileVersion(const char* keyPath, char* buffer) {
  const auto path = firmwarePath(keyPath ? keyPath : keyPath_.c_str());
  if (!path) return 0;
  std::optional<std::string> version;
  if (!linklayer::readFirmwareFileVersion(*path, &version)) return 0;
  if (version) {
    const size_t n = std::min<size_t>(version->size(), 79);
    std::memcpy(buffer, version->data(), n);
    buffer[n] = '\0';
  }
  return 1;
}

void CNetComm::readLoop(const std::shared_ptr<Session>& s, plat::Event& exit) {
  plat::setCurrentThreadName("qv-linknet-rx");
  std::vector<uint8_t> chunk(kReceiveChunk);
  for (;;) {
    size_t room;
    {
      std::lock_guard guard(s->rxLock);
      room = s->rx.space();
    }
    if (room == 0) {
      // Leave the rest in the socket until the caller reads; TCP holds the box back.
      if (exit.wait(kFullBufferWaitMs)) return;
      continue;
    }
    const long n = s->stream.receive(chunk.data(), std::min(room, chunk.size()), kReceiveWaitMs, exit);
    if (n == plat::net::TcpStream::kWoken) return;
    if (n == -1) continue;  // nothing within the wait
    if (n <= 0) {
      // Closed by the box, or the socket failed: Read drains what is left.
      s->closed = true;
      s->dataEvent.set();
      return;
    }
    {
      std::lock_guard guard(s->rxLock);
      s->rx.write(chunk.data(), static_cast<size_t>(n));
    }
    s->dataEvent.set();
  }
}

}  // namespace linknet
