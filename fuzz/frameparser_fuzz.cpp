// Feeds arbitrary link bytes to the frame parser in byte mode and in block
// mode (the first input byte picks the size of each link read) and checks
// that every record produced is a whole frame of the input: a 0x01 ... 0x02
// run after the previous record's frame, whose handle, type, length and data
// match the record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/CommandFrame.h"
#include "transport/FrameParser.h"

namespace {

class BytesReader : public ILinkReader {
 public:
  BytesReader(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  uint32_t read(uint8_t* dst, uint32_t n) override {
    const size_t take = std::min({static_cast<size_t>(n), chunk_, size_ - pos_});
    std::memcpy(dst, data_ + pos_, take);
    pos_ += take;
    return static_cast<uint32_t>(take);
  }
  bool waitMore(uint32_t) override { return pos_ < size_; }
  size_t consumed() const { return pos_; }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

uint32_t headerBytes(uint8_t type, uint32_t n) {
  if (type != CMD_RECEIVE) return 0;
  return (n >= 2 ? 1u : 0u) + (n >= 10 ? 4u : 0u) + (n >= 6 ? 4u : 0u);
}

// Finds the frame the record came from, at or after `from`, wholly within the
// consumed input. Returns its end, or 0 when there is none.
size_t matchFrame(const uint8_t* d, size_t from, size_t consumed, const PASSTHRU_MSG& rec,
                  uint8_t type) {
  for (size_t p = from; p + frame::kOverhead <= consumed; ++p) {
    if (d[p] != frame::kStart || d[p + 1] != rec.ProtocolID || d[p + 4] != type) continue;
    const uint32_t n = d[p + 2] | static_cast<uint32_t>(d[p + 3]) << 8;
    const size_t end = p + n + frame::kOverhead;
    if (end > consumed || d[end - 1] != frame::kEnd) continue;
    const uint32_t header = headerBytes(type, n);
    const uint32_t kept = std::min<uint32_t>(n - header, PASSTHRU_MSG_DATA_SIZE);
    if (rec.DataSize != kept) continue;
    if (std::memcmp(rec.Data, d + p + frame::kHeaderSize + header, kept) != 0) continue;
    return end;
  }
  return 0;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void runMode(CFrameParser::Mode mode, const uint8_t* d, size_t size, size_t chunk) {
  CFrameParser parser(mode);
  BytesReader reader(d, size, chunk);
  PASSTHRU_MSG rec{};
  size_t lastEnd = 0;
  // Enough turns to drain everything: block mode may spend one per byte.
  for (size_t turn = 0; turn < 4 * size + 16 && (!reader.done() || parser.hasPending()); ++turn) {
    uint8_t type = 0;
    uint32_t second = 0;
    if (!parser.parseOne(reader, rec, type, second)) continue;
    check(rec.DataSize <= PASSTHRU_MSG_DATA_SIZE);
    check(rec.RxStatus == 0 && rec.ExtraDataIndex == 0);
    const size_t end = matchFrame(d, lastEnd, reader.consumed(), rec, type);
    check(end != 0);
    lastEnd = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64 * 67;  // 1 .. 4222 bytes per link read
  runMode(CFrameParser::Mode::Byte, data + 1, size - 1, chunk);
  runMode(CFrameParser::Mode::Block, data + 1, size - 1, chunk);
  return 0;
}
