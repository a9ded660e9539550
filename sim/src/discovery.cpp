/*
 * Answers discovery queries over UDP for one or more boxes, and runs a small TCP server that
 * answers probes briefly, late or not at all. Both classes keep their running state in an Impl
 * that exists from start to stop and is served by one thread. What is added to the responder
 * before start waits in Pending and is moved into the Impl; later additions go there directly,
 * under its mutex.
 */
#include "boxsim/discovery.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"

namespace boxsim {

namespace {
constexpr std::string_view kQuery = "SCTKV WHO-IS";
constexpr uint32_t kReceiveWaitMs = 100;

// A field of the answer is read with "%s": white space would split it and
// a field longer than 79 characters is cut by the asker.
std::string field(const std::string& text) {
  // An empty text becomes "-", because an empty field would vanish between the spaces and shift
  // the ones after it.
  std::string out;
  for (char c : text.substr(0, 79)) out.push_back(std::isspace(static_cast<unsigned char>(c)) ? '_' : c);
  return out.empty() ? "-" : out;
}

struct Box {
  DiscoveryInfo info;
  std::function<bool()> busy;
};
}  // namespace

std::string discoveryAnswer(const std::string& datagram, const DiscoveryInfo& info, bool busy) {
  // The query is the 12 characters, usually followed by a terminating zero.
  if (datagram.compare(0, kQuery.size(), kQuery) != 0) return {};
  // Text after the 12 characters is ignored if a zero comes first; "SCTKV WHO-ISX" is no query.
  if (datagram.size() > kQuery.size() && datagram[kQuery.size()] != '\0') return {};
  // A state given in info wins over the busy flag.
  const std::string state = !info.state.empty() ? field(info.state) : busy ? "busy" : "free";
  return "SCTKV I-AM " + field(info.ip) + " " + std::to_string(info.ipPort) + " " +
         std::to_string(info.tkPort) + " " + std::to_string(info.serialNumber) + " " +
         field(info.name) + " " + state;
}

struct DiscoveryResponder::Pending {
  std::vector<Box> boxes;
  std::vector<std::string> raw;
  uint32_t repeat = 1;
};

struct DiscoveryResponder::Impl {
  plat::net::UdpSocket socket;
  // The mutex is also held while the busy callbacks run, so a callback must not call addBox,
  // addRawAnswer or setRepeat on the same responder: it would lock the mutex twice.
  std::mutex mutex;  // boxes, raw, repeat
  std::vector<Box> boxes;
  std::vector<std::string> raw;
  uint32_t repeat = 1;
  std::atomic<uint16_t> answerPort{0};
  std::atomic<uint32_t> queries{0};
  plat::Thread thread;

  void answer(const plat::net::Datagram& d) {
    std::vector<std::string> out;
    uint32_t times;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const Box& box : boxes) {
        std::string a = discoveryAnswer(d.data, box.info, box.busy && box.busy());
        // Whether the datagram is a query does not depend on the box, so the first empty answer
        // settles it for the rest.
        if (a.empty()) return;  // not a query
        out.push_back(std::move(a));
      }
      if (boxes.empty() && discoveryAnswer(d.data, DiscoveryInfo{}, false).empty()) return;
      out.insert(out.end(), raw.begin(), raw.end());
      times = repeat;
    }
    // Sending works on the local copies, outside the lock, so addBox and the other setters do not
    // wait for the network. A repeat of 0 counts the query but sends nothing.
    ++queries;
    // The answer goes to the asker's address, but to the sender's own port only when answerPort is
    // 0.
    const uint16_t port = answerPort != 0 ? answerPort.load() : d.fromPort;
    for (uint32_t i = 0; i < times; ++i) {
      for (const std::string& a : out) socket.sendTo(d.from, port, a.data(), a.size());
    }
  }
};

DiscoveryResponder::DiscoveryResponder() : pending_(std::make_unique<Pending>()) {}
DiscoveryResponder::~DiscoveryResponder() { stop(); }

uint16_t DiscoveryResponder::start(const std::string& address, uint16_t port, const std::string& group,
                                   DiscoveryInfo info, std::function<bool()> busy, std::string* error) {
  if (impl_) {
    if (error) *error = "already answering";
    return 0;
  }
  auto socket = plat::net::UdpSocket::bind(address, port, error);
  if (!socket) return 0;
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(*socket);
  if (!group.empty()) impl->socket.joinMulticast(group);  // direct queries work without it
  impl->boxes.push_back(Box{std::move(info), std::move(busy)});
  // The box passed to start comes first, so its answer is sent before those of the boxes added
  // earlier.
  for (auto& box : pending_->boxes) impl->boxes.push_back(std::move(box));
  impl->raw = std::move(pending_->raw);
  impl->repeat = pending_->repeat;
  // A fresh Pending means that a start after stop begins without the earlier extra boxes, raw
  // answers and repeat count.
  pending_ = std::make_unique<Pending>();
  // By default answers go to the same port number the responder is bound to, not to the port the
  // query came from.
  impl->answerPort = impl->socket.port();
  // The thread keeps a plain pointer to the Impl. Moving the unique_ptr into impl_ does not move
  // the object, so the pointer holds until stop resets it.
  Impl* raw = impl.get();
  impl->thread = plat::Thread([raw](plat::Event& exit) {
    while (!exit.isSet()) {
      if (auto d = raw->socket.receive(kReceiveWaitMs)) raw->answer(*d);
    }
  });
  const uint16_t bound = impl->socket.port();
  impl_ = std::move(impl);
  return bound;
}

void DiscoveryResponder::addBox(DiscoveryInfo info, std::function<bool()> busy) {
  if (!impl_) {
    pending_->boxes.push_back(Box{std::move(info), std::move(busy)});
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->boxes.push_back(Box{std::move(info), std::move(busy)});
}

void DiscoveryResponder::addRawAnswer(std::string datagram) {
  if (!impl_) {
    pending_->raw.push_back(std::move(datagram));
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->raw.push_back(std::move(datagram));
}

void DiscoveryResponder::setRepeat(uint32_t times) {
  if (!impl_) {
    pending_->repeat = times;
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->repeat = times;
}

void DiscoveryResponder::setAnswerPort(uint16_t port) {
  if (impl_) impl_->answerPort = port;
}

uint32_t DiscoveryResponder::queries() const { return impl_ ? impl_->queries.load() : 0; }

void DiscoveryResponder::stop() {
  if (!impl_) return;
  // The thread must be stopped before the Impl is freed, because it uses the socket and lists
  // inside. The query count goes with the Impl, so queries() is 0 afterwards.
  impl_->thread.stop(plat::Thread::kDefaultStopMs);
  impl_.reset();
}

// ---- ProbeServer -------------------------------------------------------------

struct ProbeServer::Impl {
  plat::net::TcpListener listener;
  Mode mode = Mode::Short;
  uint32_t lateMs = 0;
  std::atomic<uint32_t> probes{0};
  plat::Thread thread;

  void serve(plat::Event& exit) {
    while (!exit.isSet()) {
      auto peer = listener.accept(kReceiveWaitMs);
      if (!peer) continue;
      // A probe counts once it is connected, even if it never sends a byte.
      ++probes;
      uint8_t buf[64];
      if (peer->receive(buf, sizeof buf, 2000) <= 0) continue;
      const uint8_t answer[] = {0x01, 0x00, 0x01, 0x07, 0x00, 0x02, 0x00, 0x00};
      switch (mode) {
        case Mode::Short:
          // Only 6 of the 8 bytes are sent, so the asker is left with an incomplete answer while
          // the line stays open.
          peer->sendAll(answer, 6);
          break;
        case Mode::Late:
          // Waiting on the exit event instead of sleeping lets stop cut a long delay short.
          if (exit.wait(lateMs)) return;
          peer->sendAll(answer, sizeof answer);
          break;
        case Mode::Silent:
          break;
      }
      // Hold the line until the asker hangs up (or a stop).
      while (!exit.isSet()) {
        const long n = peer->receive(buf, sizeof buf, kReceiveWaitMs);
        if (n == 0 || n == -2) break;
      }
    }
  }
};

ProbeServer::ProbeServer() = default;
ProbeServer::~ProbeServer() { stop(); }

uint16_t ProbeServer::start(Mode mode, uint32_t lateMs, std::string* error) {
  if (impl_) {
    if (error) *error = "already serving";
    return 0;
  }
  // Port 0 lets the system choose a free port; the caller learns it from the return value, where 0
  // means failure.
  auto listener = plat::net::TcpListener::listen("127.0.0.1", 0, error);
  if (!listener) return 0;
  auto impl = std::make_unique<Impl>();
  impl->listener = std::move(*listener);
  // Mode and delay are set before the thread starts and not changed later, so serve reads them
  // without a lock.
  impl->mode = mode;
  impl->lateMs = lateMs;
  Impl* raw = impl.get();
  impl->thread = plat::Thread([raw](plat::Event& exit) { raw->serve(exit); });
  const uint16_t port = impl->listener.port();
  impl_ = std::move(impl);
  return port;
}

uint32_t ProbeServer::probes() const { return impl_ ? impl_->probes.load() : 0; }

void ProbeServer::stop() {
  if (!impl_) return;
  impl_->thread.stop(plat::Thread::kDefaultStopMs);
  impl_.reset();
}

}  // namespace boxsim
