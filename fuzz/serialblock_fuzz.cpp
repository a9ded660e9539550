// Feeds arbitrary line bytes to the serial block receiver, cut into reads
// the way the reader thread reads (the first input byte picks how short the
// payload reads come), and checks what it promises: only blocks whose
// payload and checksum sum to 0 are delivered, each good or bad block is
// answered exactly once, and the read length always fits a block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "BlockCodec.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Host : linkserial::BlockReceiverHost {
  size_t answers = 0;
  size_t delivered = 0;
  const uint8_t* lastPayload = nullptr;
  void onAck() override {}
  void onNak() override {}
  void onBusy() override {}
  void onFrameStart() override {}
  bool deliver(const uint8_t* p, size_t n, bool) override {
    uint8_t sum = 0;
    for (size_t i = 0; i <= n; ++i) sum = static_cast<uint8_t>(sum + p[i]);  // payload + checksum
    check(sum == 0);
    check(n <= linkserial::kMaxBlockPayload);
    delivered += n;
    return true;
  }
  void answer(uint8_t b) override {
    check(b == linkserial::kAck || b == linkserial::kNak);
    ++answers;
  }
  void traceLine(const char*, int, int) override {}
  uint32_t nowMs() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t shortBy = data[0] % 4;  // payload reads cut short by a silence
  ++data;
  --size;
  Host host;
  linkserial::CBlockReceiver rx(host);
  size_t at = 0, blocks = 0;
  while (at < size) {
    const size_t want = rx.nextReadLength();
    check(want >= 1 && want <= linkserial::kMaxBlockPayload + 1);
    const bool payload = rx.state() >= linkserial::CBlockReceiver::State::PayloadLongFirst;
    size_t n = want;
    if (payload && want > shortBy) n = want - shortBy;
    if (n > size - at) n = size - at;
    rx.process(data + at, n);
    at += n;
    if (payload) ++blocks;
    check(host.answers == blocks);
    if (data[at - 1] == 0xEE) rx.reset();  // a silence now and then
  }
  return 0;
}
