// The box's USB port on the simulated bus: a device socket in the bus folder
// that presents the box's descriptor, hands every bulk-out transfer from the
// PC to the box's byte interface and sends the box's bytes back as bulk-in
// transfers. Unplugging closes the socket; replug() comes back as a new
// device (as a box does after a reset into its loader).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/devices.h"

namespace boxsim {

class UsbPort {
 public:
  // Bytes from the PC, called on the port's own thread, one call per transfer.
  using Receive = std::function<void(std::span<const uint8_t>)>;

  UsbPort(std::string dir, plat::dev::SimDescriptor desc, Receive toBox);
  ~UsbPort();
  UsbPort(const UsbPort&) = delete;
  UsbPort& operator=(const UsbPort&) = delete;

  // Creates the device socket; false (with *error) when it cannot.
  bool plug(std::string* error = nullptr);
  // Sends bytes to the PC as one bulk-in transfer; false when no PC has the
  // device open or the port is unplugged.
  bool send(std::span<const uint8_t> bytes);
  bool hostAttached() const;
  void unplug();
  // Unplugs and plugs again with another product id.
  bool replug(uint16_t productId, std::string* error = nullptr);
  const plat::dev::SimDescriptor& descriptor() const { return desc_; }
  std::string socketPath() const;

 private:
  std::string dir_;
  plat::dev::SimDescriptor desc_;
  Receive toBox_;
  mutable std::mutex mutex_;
  std::unique_ptr<plat::dev::SimBusDevice> device_;
};

}  // namespace boxsim
