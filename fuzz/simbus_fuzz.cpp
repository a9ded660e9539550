/*
 * Runs the input through the message parser in two halves, decoding descriptor payloads as they
 * appear, then decodes the whole input as one descriptor.
 */
#include <cstddef>
#include <cstdint>

#include "posix/devices/simbus_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sb = plat::dev::simbus;
  // Feed in two pieces so the resumption path is exercised too.
  sb::Parser parser;
  // Size 5 splits into 2 and 3 bytes.
  size_t half = size / 2;
  parser.feed(data, half);
  while (auto m = parser.next()) {
    if (m->type == sb::MsgType::Descriptor) (void)sb::decodeDescriptor(m->payload);
  }
  parser.feed(data + half, size - half);
  while (auto m = parser.next()) {
    if (m->type == sb::MsgType::Descriptor) (void)sb::decodeDescriptor(m->payload);
  }
  (void)sb::decodeDescriptor({data, size});
  return 0;
}
