// The trace lines the exports write about what the application hands in and
// gets back: any flags, protocol, sizes (DataSize beyond the data array
// included), configuration lists and trace settings are formatted without
// reading outside the application's structures.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/DbgData.h"
#include "api/ExportTrace.h"
#include "j2534.h"

namespace {

class Sink final : public TraceOut {
 public:
  void line(const std::string& text) override { bytes += text.size(); }
  size_t bytes = 0;
};

// Reads the input front to back; past its end everything is zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u32() { return u8() | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
  void fill(uint8_t* dst, size_t n) {
    const size_t take = std::min(n, size_ - pos_);
    if (take > 0) std::memcpy(dst, data_ + pos_, take);
    pos_ += take;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void message(Input& in, PASSTHRU_MSG& msg) {
  msg.ProtocolID = in.u32();
  msg.RxStatus = in.u32();
  msg.TxFlags = in.u32();
  msg.Timestamp = in.u32();
  msg.DataSize = in.u32();  // what the application claims, possibly far too large
  msg.ExtraDataIndex = in.u32();
  in.fill(msg.Data, in.u8());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  CDbgData dbg;
  dbg.setSettings(in.u32() | CDbgData::kTracing, in.u32() % 5000);
  dbg.remember(1, in.u32());
  Sink sink;
  CExportTrace trace(dbg, sink);

  auto msgs = std::make_unique<PASSTHRU_MSG[]>(3);
  for (int i = 0; i < 3; ++i) message(in, msgs[i]);
  uint32_t count = in.u8() % 4;  // never more than the application's array holds
  const uint32_t channel = in.u8() % 3;
  trace.writeMsgsArguments(channel, msgs.get(), &count, in.u32());
  trace.readMsgsResult(true, in.u32(), msgs.get(), &count);
  trace.startPeriodicArguments(channel, &msgs[0], in.u32());
  trace.startFilterArguments(channel, in.u32(), &msgs[0], &msgs[1], in.u8() & 1 ? &msgs[2] : nullptr);
  trace.result("PassThruWriteMsgs", in.u8() & 1, in.u32());

  std::vector<SCONFIG> configs(in.u8());
  for (auto& c : configs) c = {in.u32(), in.u32()};
  SCONFIG_LIST list{static_cast<uint32_t>(configs.size()), configs.data()};
  uint8_t bytes[8] = {};
  in.fill(bytes, sizeof bytes);
  SBYTE_ARRAY array{static_cast<uint32_t>(in.u8() % (sizeof bytes + 1)), bytes};
  // Any other IOCTL ID with some input: the four above are the ones whose
  // input is read, and the application hands them their own structures.
  uint32_t otherId = in.u32();
  if (otherId == SET_CONFIG || otherId == FIVE_BAUD_INIT || otherId == FAST_INIT ||
      otherId == K_LINE_MULTIPLEXER_CONTROL)
    otherId = GET_CONFIG;
  const struct {
    uint32_t id;
    const void* input;
  } ioctls[] = {{SET_CONFIG, &list}, {FIVE_BAUD_INIT, &array}, {K_LINE_MULTIPLEXER_CONTROL, bytes},
                {FAST_INIT, &msgs[0]}, {otherId, bytes}};
  for (const auto& io : ioctls) {
    trace.ioctlHeader(channel, io.id);
    trace.ioctlInput(io.id, io.input);
    trace.ioctlOutput(io.id, &msgs[1]);
  }
  return 0;
}
