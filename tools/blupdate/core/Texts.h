// The texts of the bootloader update tool, by their string-table numbers.
#pragma once

namespace blupdate::text {

// Being inline constexpr, these pointers can be defined in a header that several source files
// include without clashing at link time.
inline constexpr const char* kWindowTitle = "Tessel+ KV - Bootloader Update Tool";
// The ampersand marks the letter after it as the menu's access key, here A.
inline constexpr const char* kAboutMenu = "&About BLUpdate...";  // 101
inline constexpr const char* kAbout = "Tessel+ KV BLUpdate Update Tool Version 1.08";
inline constexpr const char* kWelcomeTitle = "Welcome to the Bootloader Update for Tessel+ KV";  // 103
inline constexpr const char* kWelcomeBody =
    "This application will update the bootloader firmware of a Tessel+ KV device via USB or RS232.\n"
    "Please select the interface where you have connected the device to Host PC.";  // 104
inline constexpr const char* kFirstDevice = "1st Device";                          // 105
// Stands in for either version: boxVersionText() returns it when no loader runs, fileVersionText()
// when the file yields no version.
inline constexpr const char* kNotAvailable = "not available";                      // 106
inline constexpr const char* kPowerOffTitle = "Disconnect Power Supply";           // 107
// Adjacent literals are joined without a separator, so a piece that ends in mid-sentence must keep
// its trailing space.
inline constexpr const char* kPowerOffBody =
    "Please disconnect the Tessel+ KV device from power supply. This operation will get the device in a "
    "defined status, so that the device is able to be flashed after the next step.";  // 108
inline constexpr const char* kPowerOnTitle = "Reconnect Power Supply";  // 109
// Leaving this page makes the worker connect; its repeated attempts give the box time to start.
inline constexpr const char* kPowerOnBody =
    "Please reconnect the Tessel+ KV device to power supply. After reconnection of the device, it is "
    "prepared to be flashed.";                        // 110
inline constexpr const char* kVersionTitle = "Firmware Information";  // 111
inline constexpr const char* kVersionBody =
    "This step will retrieve the versions of firmware, so that one is able to decide if a flash process "
    "would be meaningful. The version of firmware which is currently running on device and the version "
    "of firmware which is able to be flashed will be showed in comparison.";  // 112
// These two label the pair of texts that one Versions notification carries, the box's and the
// file's.
inline constexpr const char* kCurrentVersion = "Current flashed version";       // 113
inline constexpr const char* kNewVersion = "Version which will be flashed";     // 114
inline constexpr const char* kUpdateTitle = "Flashing in Process";              // 115
// The order told here is that of Run::run(): status texts 118, 119 and 120 follow one another, and
// the erase waits until the blocks are in RAM.
inline constexpr const char* kUpdateBody =
    "Now the firmware will be downloaded into RAM of device. If this step is done by success, the FLASH "
    "will be erased. Thereafter the Firmware will be copied from RAM to FLASH.";  // 116
// 117 + k: the update's status texts.
inline constexpr const char* kStatus[] = {
    "Initializing flash process ...",               // 117
    "Download firmware to RAM ...",                 // 118
    "Erase FLASH ...",                              // 119
    "Programming FLASH ...",                        // 120
    "Bootloader has been updated successfully.",    // 121
    "ERROR - Update Bootloader failed!",            // 122
};
// The welcome title for when protectedListed() finds a protected box in the USB list; otherwise
// 103 applies.
inline constexpr const char* kWelcomeTitleC3 =
    "Welcome to the Bootloader Update for Tessel+ KV C3 (Bootloader is protected)";  // 123
inline constexpr const char* kInterfaceGroup = "Tessel+ KV Interface";
inline constexpr const char* kVersionGroup = "Version Information";
inline constexpr const char* kStatusGroup = "Status Information";
// Appended straight to the version, hence the leading space: "1.05" becomes "1.05 PROTECTED".
inline constexpr const char* kProtected = " PROTECTED";

}  // namespace blupdate::text
