/*
 * Carries the update over USB by joining the driver's control calls to the firmware object that
 * speaks to the loader. open() finds a box, turns the driver's reader off and hands the driver an
 * event. identify() then talks to the loader, and startProgrammer() must succeed before command()
 * is used, since it turns the reader on for the programmer's answers. finish() restarts the box
 * and takes the event back; the destructor calls it too.
 */
#include "UsbLink.h"

#include <cstdio>

#include "BoxList.h"
#include "driver/tkvusb.h"

namespace blupdate {

namespace {

constexpr uint8_t kRestart[] = {0x04, 0x00, 0xF0, 0x0C};

}  // namespace

std::unique_ptr<UsbLink> UsbLink::open(uint32_t serial, std::string* error) {
  char wanted[16];
  // Serials are compared as text, so the number is padded as in the list: 42 becomes "000042".
  std::snprintf(wanted, sizeof wanted, "%06u", serial);
  bool seen = false;
  for (const auto& box : listUsbBoxes()) {
    // Serial 0 lets any box through, so the first in the list is taken.
    if (serial != 0 && box.serial != wanted) continue;
    seen = true;
    uint32_t why = 0;
    auto file = tkv::createFile(box.interfacePath, &why);
    if (!file) {
      *error = "cannot open the box " + box.serial + " (error " + std::to_string(why) + ")";
      return nullptr;
    }
    linkusb::DeviceHandle device(std::move(file));
    // From here on an early return destroys the link, and its destructor runs finish().
    auto link = std::unique_ptr<UsbLink>(new UsbLink(device, box.product, box.interfacePath));
    // The driver's read stays off until an answer is awaited.
    if (!link->firmware_.setReader(false)) {
      *error = "the driver refused the read switch";
      return nullptr;
    }
    uint32_t h = link->event_.handle();
    if (!device->control(tkv::kIoctlSetDataEvent, &h, 4, nullptr, 0).ok) {
      *error = "the driver refused the data event";
      return nullptr;
    }
    return link;
  }
  *error = seen ? "no box opened" : std::string("no Tessel+ KV box ") + (serial ? wanted : "") + " on USB";
  return nullptr;
}

UsbLink::UsbLink(linkusb::DeviceHandle device, uint32_t product, std::string path)
    : device_(std::move(device)), product_(product), path_(std::move(path)) {
  // firmware_ is given the address of event_, which is declared before it in the class and so is
  // destroyed after it.
  firmware_.attach(device_, 2, &event_);
  firmware_.setReadSwitch(true);
}

UsbLink::~UsbLink() { finish(); }

std::optional<LoaderIdentity> UsbLink::identify() {
  if (!firmware_.identify()) return std::nullopt;
  const HwSwInfo& info = firmware_.info();
  // identify() fills the code and version only from a loader answer of 22
  // bytes or more; any other answer leaves a code that is not the loader's.
  LoaderIdentity id;
  id.firmwareCode = info.firmwareCode;
  // The version is packed with the major number in the high byte: 0x0105 gives major 1, minor 5.
  id.major = static_cast<uint8_t>(info.firmwareVersion >> 8);
  id.minor = static_cast<uint8_t>(info.firmwareVersion);
  return id;
}

// Over USB the product number settles the matter, so Unknown is not returned here.
Protection UsbLink::protection() const { return product_ == kProductTesselC3 ? Protection::Yes : Protection::No; }

bool UsbLink::startProgrammer(const UpdateFiles& files, std::string* error) {
  firmware_.setFiles(files.programmer, "");
  if (!firmware_.loadToRamTesselpKV()) {
    *error = "the flash programmer did not load into RAM (" + files.programmer + ")";
    return false;
  }
  // The programmer's answers are read as they come from now on.
  firmware_.setReadSwitch(false);
  // This comes after the load: until then the reader is off and the read switch governs reading.
  if (!firmware_.setReader(true)) {
    *error = "the box is gone";
    return false;
  }
  return true;
}

std::optional<SubAnswer> UsbLink::command(uint8_t sub, std::span<const uint8_t> data) {
  SubAnswer a;
  const int status = firmware_.subCommand(sub, data, &a.data);
  // A negative status means no usable answer. Status 0 is an answer and must reach the caller,
  // because a poll reads it as done.
  if (status < 0) return std::nullopt;
  a.status = static_cast<uint8_t>(status);
  return a;
}

void UsbLink::finish() {
  // The worker calls this when its job ends and the destructor calls it again; the flag keeps the
  // box from being restarted twice.
  if (finished_) return;
  finished_ = true;
  // Restart the box into its loader, only when the driver still has it.
  if (firmware_.setReader(false)) firmware_.writeAll(kRestart, sizeof kRestart, false);
  // The zero handle replaces that of event_, so the driver does not keep a handle that is about to
  // be closed. It is sent even when the restart was not.
  uint32_t zero = 0;
  device_->control(tkv::kIoctlSetDataEvent, &zero, 4, nullptr, 0);
}

std::string UsbLink::describe() const {
  const std::string serial = serialOfPath(path_);
  return std::string(product_ == kProductTesselC3 ? "Tessel+ KV C3" : "Tessel+ KV") + " " +
         (serial.empty() ? std::string("on USB") : serial);
}

}  // namespace blupdate
