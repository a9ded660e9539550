// What a USB box answers during the start: the identification (firmware
// object or loader answer), the loader information of a 2G and the loader's
// sub-command answers, delivered in reads of arbitrary sizes. The box is a
// stand-in whose reads hand out the fuzz input; nothing may be read past an
// answer, and the identification record stays within its 62 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "Firmware.h"
#include "Products.h"
#include "platform/sync.h"

namespace {

class AnsweringBox final : public tkv::DeviceFile {
 public:
  explicit AnsweringBox(std::span<const uint8_t> input) : rest_(input) {}
  // Each read takes a length byte from the input, then up to that many bytes.
  tkv::IoResult read(void* buf, uint32_t n) override {
    if (rest_.empty()) return {true, 0, 0};
    const size_t want = std::min<size_t>({size_t{rest_[0]}, size_t{n}, rest_.size() - 1});
    std::memcpy(buf, rest_.data() + 1, want);
    rest_ = rest_.subspan(1 + want);
    return {true, static_cast<uint32_t>(want), 0};
  }
  tkv::IoResult write(const void*, uint32_t n) override { return {true, n, 0}; }
  tkv::IoResult control(uint32_t, void*, uint32_t, void*, uint32_t) override { return {true, 0, 0}; }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t product = (data[0] & 1) ? linkusb::kProductRelay2G : linkusb::kProductTessel;
  // Always set: every wait for an answer returns at once, so a missing
  // answer costs nothing but the read that finds none.
  static plat::Event ready(plat::Reset::Manual);
  ready.set();
  auto box = std::make_shared<AnsweringBox>(std::span<const uint8_t>(data + 1, size - 1));
  linkusb::CFirmware firmware;
  firmware.attach(box, (data[0] & 2) ? 1 : 2, &ready);
  firmware.readVersions(product, false);
  std::vector<uint8_t> answer;
  firmware.subCommand(0x05, {}, &answer);
  if (answer.size() > 4200) std::abort();
  return 0;
}
