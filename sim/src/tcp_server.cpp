#include "boxsim/tcp_server.h"

#include <mutex>

#include "boxsim/output_batcher.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace boxsim {

namespace {
constexpr uint32_t kAcceptWaitMs = 100;
constexpr uint32_t kReadWaitMs = 100;
// A partial frame that got no byte for this long is given up (Box::onIdle).
constexpr uint32_t kStalledFrameMs = 500;
constexpr size_t kReadChunk = 4096;
// Largest single send of gathered output.
constexpr size_t kSendBlock = 64 * 1024;
}  // namespace

struct Connection {
  explicit Connection(plat::net::TcpStream s)
      : stream(std::move(s)),
        out([this](std::span<const uint8_t> d) { return stream.sendAll(d.data(), d.size()); },
            kSendBlock) {}
  plat::net::TcpStream stream;
  OutputBatcher out;  // the box's output, gathered into few sends
  std::atomic<bool> alive{true};
  plat::Thread reader;
};

struct TcpServer::Impl {
  explicit Impl(Box& b) : box(b) {}
  Box& box;
  plat::net::TcpListener listener;
  plat::Thread acceptor;
  std::mutex mu;  // current, and the switch from one connection to the next
  std::shared_ptr<Connection> current;
  std::atomic<uint64_t> accepted{0};

  void serve(Connection* c, plat::Event& exit) {
    uint8_t buf[kReadChunk];
    uint32_t lastData = plat::tickMs();
    while (!exit.isSet()) {
      const long n = c->stream.receive(buf, sizeof buf, kReadWaitMs);
      if (n > 0) {
        box.receive(buf, static_cast<size_t>(n));
        lastData = plat::tickMs();
      } else if (n == -1) {
        if (plat::tickMs() - lastData >= kStalledFrameMs) box.onIdle();
      } else {
        break;  // closed by the peer, shut down by us, or an error
      }
    }
    c->alive = false;
  }

  // Ends one connection: wakes its reader and waits for it.
  static void end(const std::shared_ptr<Connection>& c) {
    if (!c) return;
    c->stream.shutdown();
    c->reader.stop(plat::Thread::kDefaultStopMs);
  }

  void takeOver(plat::net::TcpStream s) {
    s.setNoDelay(true);
    auto conn = std::make_shared<Connection>(std::move(s));
    std::lock_guard l(mu);
    end(current);
    current = conn;
    box.setSink([conn](std::span<const uint8_t> d) { conn->out.push(d); });
    // What the box sent before the unplug still reaches the PC.
    box.setUnplugHandler([conn] {
      conn->out.flush();
      conn->stream.shutdown();
    });
    ++accepted;
    Connection* raw = conn.get();
    conn->reader = plat::Thread([this, raw](plat::Event& exit) { serve(raw, exit); });
  }

  void dropCurrent() {
    std::lock_guard l(mu);
    if (!current) return;
    end(current);
    box.setSink(nullptr);
    box.setUnplugHandler(nullptr);
    current.reset();
  }
};

TcpServer::TcpServer(Box& box) : box_(box) {}

TcpServer::~TcpServer() { stop(); }

uint16_t TcpServer::start(const std::string& address, uint16_t port, std::string* error) {
  if (impl_) {
    if (error) *error = "already serving";
    return 0;
  }
  auto listener = plat::net::TcpListener::listen(address, port, error);
  if (!listener) return 0;
  auto impl = std::make_unique<Impl>(box_);
  impl->listener = std::move(*listener);
  port_ = impl->listener.port();
  Impl* raw = impl.get();
  impl->acceptor = plat::Thread([raw](plat::Event& exit) {
    while (!exit.isSet()) {
      if (auto s = raw->listener.accept(kAcceptWaitMs)) raw->takeOver(std::move(*s));
    }
  });
  impl_ = std::move(impl);
  return port_;
}

bool TcpServer::connected() const {
  if (!impl_) return false;
  std::lock_guard l(impl_->mu);
  return impl_->current && impl_->current->alive;
}

uint64_t TcpServer::connectionsAccepted() const { return impl_ ? impl_->accepted.load() : 0; }

void TcpServer::disconnectAll() {
  if (impl_) impl_->dropCurrent();
}

void TcpServer::stop() {
  if (!impl_) return;
  impl_->acceptor.stop(plat::Thread::kDefaultStopMs);
  impl_->dropCurrent();
  impl_->listener.close();
  impl_.reset();
}

}  // namespace boxsim
