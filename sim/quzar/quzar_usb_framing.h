// How the Quzar firmware's objects travel over the USB bulk-in pipe: whole
// objects, an odd length followed by one pad byte (the firmware keeps its
// objects word-aligned), the objects of one firmware output in one
// transfer. The faults the PC side must survive are made here:
//   splitNext()      the next object arrives in two transfers;
//   batchNext(n)     the next n objects arrive together in one transfer;
//   unplugMidNext()  half of the next object is sent, then the box is
//                    unplugged.
// Thread-safe; out() is called with the firmware's output lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace boxsim::quzar {

class UsbFraming {
 public:
  using Send = std::function<void(std::span<const uint8_t>)>;  // one bulk-in transfer
  using Unplug = std::function<void()>;  // must not unplug on the calling thread

  UsbFraming(Send send, Unplug unplug) : send_(std::move(send)), unplug_(std::move(unplug)) {}

  void out(std::span<const uint8_t> objects);
  void splitNext();
  void batchNext(uint32_t n);
  void unplugMidNext();

 private:
  std::mutex mu_;
  Send send_;
  Unplug unplug_;
  bool split_ = false;
  bool unplugMid_ = false;
  uint32_t batch_ = 0;
  std::vector<uint8_t> held_;
};

}  // namespace boxsim::quzar
