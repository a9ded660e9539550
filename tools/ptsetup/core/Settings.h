// The configurator's profile in the user hive:
// "Software\Dravik Quarvo GmbH\PTSetup\Settings", value "DeviceComboBox"
// (the index of the device chosen last).
#pragma once

#include "tools/UserSettings.h"

namespace ptsetup {

inline constexpr const char* kDeviceIndexValue = "DeviceComboBox";
inline tools::UserSettings settings() { return tools::UserSettings("PTSetup", "Settings"); }

}  // namespace ptsetup
