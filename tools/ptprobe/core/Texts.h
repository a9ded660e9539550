// The texts PTProbe shows, in one place for the dialog and the command line.
#pragma once

namespace ptprobe::text {

inline constexpr const char* kProgram = "PTProbe";
inline constexpr const char* kCaption = " PassThru Probe";
inline constexpr const char* kDeviceLabel = "Device";
inline constexpr const char* kColumnProtocol = "Protocol";
inline constexpr const char* kColumnFound = "Found";
inline constexpr const char* kColumnUnits = "ECUs";
inline constexpr const char* kYes = "Yes";
inline constexpr const char* kNo = "No";
inline constexpr const char* kScanButton = "scan protocols";
inline constexpr const char* kHwTestButton = "HW Test";
inline constexpr const char* kStopping = "Stopping ...";
inline constexpr const char* kErrorTitle = "Error";
inline constexpr const char* kInformationTitle = "Information";
inline constexpr const char* kNoDevices = "No Dravik Quarvo PassThru devices (J2534) installed !";
inline constexpr const char* kCanNotLoad = "Can not load: %s";
inline constexpr const char* kNotConnected = "Device not connected to PC";
inline constexpr const char* kLoopbackOk = "ISO9141 Loopback OK.";
inline constexpr const char* kLoopbackFailed = "ISO9141 Loopback FAILED.";
inline constexpr const char* kAboutMenu = "Inf&o über PTProbe...";
inline constexpr const char* kAboutTitle = "Info über PTProbe";
inline constexpr const char* kAboutText = "PTProbe Version 2.0";
// An open that fails for another reason than a missing box: code and text.
inline constexpr const char* kOpenFailed = "PassThruOpen failed: 0x%02X %s";

}  // namespace ptprobe::text
