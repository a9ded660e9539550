// Feeds arbitrary bytes to both directions' virtual port parsers, whole and
// cut in two, and checks that every message they accept re-encodes to the
// bytes they were given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "posix/serial/vport.h"

namespace vp = plat::serial::vport;

namespace {

void encode(const vp::Message& m, std::vector<uint8_t>* out) {
  switch (m.type) {
    case vp::kData: vp::encodeData(m.data.data(), m.data.size(), out); break;
    case vp::kLines: vp::encodeLines(m.dtr, m.rts, out); break;
    case vp::kSettings: vp::encodeSettings(m.line, out); break;
    case vp::kBreak: vp::encodeBreak(m.breakOn, out); break;
    case vp::kModem: vp::encodeModem(m.modem, out); break;
  }
}

void check(const uint8_t* data, size_t size, bool fromPc) {
  vp::Decoder whole(fromPc);
  std::vector<vp::Message> a;
  bool okWhole = whole.feed(data, size, &a);

  vp::Decoder split(fromPc);
  std::vector<vp::Message> b;
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  bool okSplit = split.feed(data, cut, &b) && split.feed(data + cut, size - cut, &b);
  if (okWhole != okSplit || a.size() != b.size()) std::abort();

  std::vector<uint8_t> again;
  for (const vp::Message& m : a) encode(m, &again);
  if (again.size() > size) std::abort();
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i] != data[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size, true);
  check(data, size, false);
  return 0;
}
