// Arbitrary bytes as the box's bulk-in stream, in reads of arbitrary sizes,
// through the reassembler; the same bytes as a device path and as an open
// request. Every object cut must be a whole object of 3..255 bytes that
// came from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "BoxFinder.h"
#include "Reassembler.h"
#include "quzar/Object.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzusb::Reassembler r;
  qz::Slot object;
  size_t at = 0;
  while (at < size) {
    // The first byte of each chunk says how long the read is.
    const size_t n = std::min<size_t>({size - at, static_cast<size_t>(data[at]) * 17 + 1, r.room()});
    std::memcpy(r.space(), data + at, n);
    r.commit(n);
    at += n;
    for (;;) {
      const auto cut = r.next(&object);
      if (cut != qzusb::Reassembler::Cut::Object) break;
      check(object[0] >= 3);
      check(r.pending() <= qzusb::Reassembler::kSize);
      bool stop = false;
      (void)qz::isFlowStatus(object.data(), object[0], &stop);
      (void)qz::generalErrorText(object.data());
      (void)qz::objectName(object[1], object[2]);
    }
    check(r.pending() < 256 || r.room() > 0);
  }
  (void)qzusb::parseBoxPath(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size >= 1 && data[0] >= 3) {
    qz::Slot req{};
    std::memcpy(req.data(), data, std::min<size_t>(size, req.size()));
    req[0] = static_cast<uint8_t>(std::min<size_t>(req[0], size));
    if (req[0] >= 3) {
      const qz::OpenRequest o = qz::parseOpenRequest(req.data());
      check(o.shortName.size() <= 9 && o.fileName.size() <= 14);
    }
  }
  return 0;
}
