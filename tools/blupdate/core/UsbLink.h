// The update's connection over USB: the box opened through the driver
// (exclusively), the driver's continuous read switched on only while an
// answer is awaited, the loader commands, download records and 0xFE
// sub-commands of the USB link (linkusb::CFirmware).
#pragma once

#include <memory>

#include "ProgrammerLink.h"
#include "UsbDevice.h"
#include "platform/sync.h"

namespace blupdate {

class UsbLink final : public ProgrammerLink {
 public:
  // Opens the first box of product 4 or 8 whose serial number is serial
  // ("%06u"; 0: the first box). nullptr with *error when none opens.
  static std::unique_ptr<UsbLink> open(uint32_t serial, std::string* error);
  ~UsbLink() override;

  std::optional<LoaderIdentity> identify() override;
  Protection protection() const override;
  bool startProgrammer(const UpdateFiles& files, std::string* error) override;
  std::optional<SubAnswer> command(uint8_t sub, std::span<const uint8_t> data) override;
  void finish() override;
  std::string describe() const override;

 private:
  UsbLink(linkusb::DeviceHandle device, uint32_t product, std::string path);

  linkusb::DeviceHandle device_;
  uint32_t product_;
  std::string path_;
  plat::Event event_{plat::Reset::Auto};
  linkusb::CFirmware firmware_;
  bool finished_ = false;
};

}  // namespace blupdate
