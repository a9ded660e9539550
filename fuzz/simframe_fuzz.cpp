// The box's frame receiver and command dispatcher on arbitrary bytes from
// the PC side: any chunking, any content. Every answer must itself be a
// well-formed frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;  // the first byte picks the chunking
  ++data;
  --size;

  std::vector<uint8_t> out;
  {
    boxsim::Box box;
    box.setSink([&out](std::span<const uint8_t> d) { out.insert(out.end(), d.begin(), d.end()); });
    for (size_t i = 0; i < size; i += chunk) box.receive(data + i, size - i < chunk ? size - i : chunk);
    box.onIdle();
  }

  // The box only ever sends whole frames (no fault is set here).
  boxsim::FrameReceiver rx;
  rx.feed(out.data(), out.size());
  size_t answered = 0;
  while (auto f = rx.next()) answered += f->payload.size() + boxsim::kFrameOverhead;
  if (answered != out.size() || rx.skippedBytes() != 0) std::abort();
  return 0;
}
