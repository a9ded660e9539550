#include "boxsim/discovery.h"

#include <atomic>
#include <cctype>

#include "platform/net.h"
#include "platform/thread.h"

namespace boxsim {

namespace {
constexpr std::string_view kQuery = "SCTKV WHO-IS";
constexpr uint32_t kReceiveWaitMs = 100;

// A field of the answer is read with "%s": white space would split it and
// a field longer than 79 characters is cut by the asker.
std::string field(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 79)) out.push_back(std::isspace(static_cast<unsigned char>(c)) ? '_' : c);
  return out.empty() ? "-" : out;
}
}  // namespace

std::string discoveryAnswer(const std::string& datagram, const DiscoveryInfo& info, bool busy) {
  // The query is the 12 characters, usually followed by a terminating zero.
  if (datagram.compare(0, kQuery.size(), kQuery) != 0) return {};
  if (datagram.size() > kQuery.size() && datagram[kQuery.size()] != '\0') return {};
  return "SCTKV I-AM " + field(info.ip) + " " + std::to_string(info.ipPort) + " " +
         std::to_string(info.tkPort) + " " + std::to_string(info.serialNumber) + " " +
         field(info.name) + " " + (busy ? "busy" : "free");
}

struct DiscoveryResponder::Impl {
  plat::net::UdpSocket socket;
  DiscoveryInfo info;
  std::function<bool()> busy;
  std::atomic<uint16_t> answerPort{0};
  plat::Thread thread;
};

DiscoveryResponder::DiscoveryResponder() = default;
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
  impl->info = std::move(info);
  impl->busy = std::move(busy);
  impl->answerPort = impl->socket.port();
  Impl* raw = impl.get();
  impl->thread = plat::Thread([raw](plat::Event& exit) {
    while (!exit.isSet()) {
      auto d = raw->socket.receive(kReceiveWaitMs);
      if (!d) continue;
      const std::string answer = discoveryAnswer(d->data, raw->info, raw->busy && raw->busy());
      if (answer.empty()) continue;
      raw->socket.sendTo(d->from, raw->answerPort, answer.data(), answer.size());
    }
  });
  const uint16_t bound = impl->socket.port();
  impl_ = std::move(impl);
  return bound;
}

void DiscoveryResponder::setAnswerPort(uint16_t port) {
  if (impl_) impl_->answerPort = port;
}

void DiscoveryResponder::stop() {
  if (!impl_) return;
  impl_->thread.stop(plat::Thread::kDefaultStopMs);
  impl_.reset();
}

}  // namespace boxsim
