// What a serial box answers the bootstrap loader: the life sign, the
// identification exchange, the first and second loader stages and the
// firmware download (RAM or flash), run one after the other on one line.
// Input: a flags byte (bit 0 flash, bit 1 reset type), then the answers,
// each a length byte and up to that many bytes; an answer of length 0 is a
// read that times out. Every step must end after a bounded number of reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FirmwareLoader.h"
#include "support/MemoryLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static testenv::LoaderImages images;
  testenv::MemoryLine line;
  size_t answers = 0;
  for (size_t at = 1; at < size; ++answers) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    line.answer(std::vector<uint8_t>(data + at + 1, data + at + 1 + n));
    at += 1 + n;
  }
  linkserial::LoaderSettings settings;
  settings.resetType = (data[0] >> 1) & 1;
  linkserial::CFirmwareLoader loader(line, settings);
  loader.WaitLifeSign(500);
  HwSwInfo info{};
  loader.ReadHwSwInfo(&info);
  if (loader.EnterBootstrap(images.first) && loader.SendSecondStage(images.second))
    loader.TransferFirmware(images.firmware, data[0] & 1);
  // Each read takes an answer or times out; the loader's waits are bounded
  // (the life sign by its 5 tries, each other step by its answers).
  if (line.reads() > answers + 64) std::abort();
  return 0;
}
