// The backends behind platform/devices.h (private to the platform library).
#pragma once

#include <memory>
#include <vector>

#include "platform/devices.h"

namespace plat::dev::backend {

std::vector<DeviceInfo> enumerateSimBus();
std::unique_ptr<UsbDevice> openSimBus(const DeviceInfo& info, UsbStatus* why);

// Records the text lastOpenErrorText() reports (this thread).
void setOpenErrorText(std::string text);

std::vector<DeviceInfo> enumerateLibUsb();
std::unique_ptr<UsbDevice> openLibUsb(const DeviceInfo& info, UsbStatus* why);

}  // namespace plat::dev::backend
