// Where PTProbe keeps the chosen device: the user's profile, section
// "Settings", value "DeviceComboBox" (the index in the device list).
#pragma once

#include "tools/UserSettings.h"

namespace ptprobe {

inline tools::UserSettings settings() { return tools::UserSettings("PTProbe", "Settings"); }
inline constexpr const char* kDeviceIndexValue = "DeviceComboBox";

}  // namespace ptprobe
