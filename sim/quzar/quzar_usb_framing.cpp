/*
 * Cuts a run of length-prefixed objects into bulk-in transfers, padding odd ones, and applies the
 * armed faults to the next objects that pass. mu_ stays locked during send_ and unplug_, so
 * neither may call back into this class.
 */
#include "quzar/quzar_usb_framing.h"

namespace boxsim::quzar {

void UsbFraming::splitNext() {
  std::lock_guard<std::mutex> lock(mu_);
  split_ = true;
}

void UsbFraming::batchNext(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  batch_ = n;
  // Objects still held from an unfinished batch are discarded.
  held_.clear();
}

void UsbFraming::unplugMidNext() {
  std::lock_guard<std::mutex> lock(mu_);
  unplugMid_ = true;
}

void UsbFraming::out(std::span<const uint8_t> objects) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> transfer;
  size_t at = 0;
  while (at < objects.size()) {
    const size_t len = objects[at];
    if (len == 0 || at + len > objects.size()) {
      // Not an object (a hostile test's bytes): sent as they are.
      transfer.insert(transfer.end(), objects.begin() + static_cast<long>(at), objects.end());
      break;
    }
    std::vector<uint8_t> o(objects.begin() + static_cast<long>(at), objects.begin() + static_cast<long>(at + len));
    if (len % 2 == 1) o.push_back(0);
    at += len;
    // A batch may span several calls, and goes before a split or unplug, which stay armed until it
    // is complete.
    if (batch_ > 0) {
      held_.insert(held_.end(), o.begin(), o.end());
      if (--batch_ == 0) {
        send_(held_);
        held_.clear();
      }
      continue;
    }
    if (split_ || unplugMid_) {
      // Earlier objects leave first, which keeps the order and gives the halves transfers of their
      // own.
      if (!transfer.empty()) send_(transfer);
      transfer.clear();
      const size_t half = o.size() / 2;
      send_(std::span<const uint8_t>(o).first(half));
      if (unplugMid_) {
        unplugMid_ = false;
        unplug_();
        return;
      }
      split_ = false;
      send_(std::span<const uint8_t>(o).subspan(half));
      continue;
    }
    transfer.insert(transfer.end(), o.begin(), o.end());
  }
  if (!transfer.empty()) send_(transfer);
}

}  // namespace boxsim::quzar
