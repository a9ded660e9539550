// The configurator's own texts.
#pragma once

namespace ptsetup::text {

// Fixed wording shared by the setup dialog and the find dialog, kept as plain C strings.
inline constexpr const char* kCaption = "Dravik PTSetup";
// In a Qt menu the ampersand marks the shortcut letter and is not displayed.
inline constexpr const char* kAboutEntry = "&About PTSetup...";
inline constexpr const char* kAboutTitle = "About PTSetup";
inline constexpr const char* kAboutText = "PTSetup Version 2.0";
// Stands as the only entry of the device list when no slot was loaded.
inline constexpr const char* kNoDevices = "No Pass Thru Device found !";
inline constexpr const char* kNothingToConfigure = "For Slim KV there is nothing to configure";
inline constexpr const char* kNormalMode = "Normal Mode";
inline constexpr const char* kSafeMode = "Safe Mode";
inline constexpr const char* kBluetooth = "Bluetooth";
inline constexpr const char* kFindCaption = "Find connected SCTKV";
inline constexpr const char* kSelectDevice = "Select connected Device";
inline constexpr const char* kRefresh = "Refresh List";

}  // namespace ptsetup::text
