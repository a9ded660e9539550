/*
 * Holds at most one device on the simulated bus and guards the pointer with mutex_, so sends and
 * queries may come from other threads than plugging. A new device is created before the lock is
 * taken and stored only on success.
 */
#include "usb_port.h"

namespace boxsim {

UsbPort::UsbPort(std::string dir, plat::dev::SimDescriptor desc, Receive toBox)
    : dir_(std::move(dir)), desc_(std::move(desc)), toBox_(std::move(toBox)) {}

UsbPort::~UsbPort() { unplug(); }

bool UsbPort::plug(std::string* error) {
  auto dev = plat::dev::SimBusDevice::plug(
      dir_, desc_,
      [this](std::span<const uint8_t> bytes) {
        if (toBox_) toBox_(bytes);
      },
      error);
  if (!dev) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  device_ = std::move(dev);
  return true;
}

bool UsbPort::send(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_ && device_->bulkIn(bytes);
}

bool UsbPort::hostAttached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_ && device_->hostAttached();
}

void UsbPort::unplug() {
  std::unique_ptr<plat::dev::SimBusDevice> dev;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here send() returns false, and a second unplug() finds nothing to do.
    dev = std::move(device_);
  }
  // Outside the lock: the port's thread may be inside toBox_, which may send.
  if (dev) dev->unplug();
}

bool UsbPort::replug(uint16_t productId, std::string* error) {
  unplug();
  // plug() reads desc_, so the new id must be set first; it stays set if plugging fails.
  desc_.productId = productId;
  return plug(error);
}

std::string UsbPort::socketPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_ ? device_->socketPath() : std::string();
}

}  // namespace boxsim
