// Result codes of a link library's Init (0 = success). The where-texts and
// details named here are the ones raised with each code.
#pragma once

#include <cstdint>

namespace linklayer::code {

inline constexpr int32_t kOk = 0;
// Device key or its "Parameter" sub-key cannot be opened, or UseFlash cannot
// be written ("RetrieveRegistryInfo() --> RegOpenKeyEx() failed", detail key
// path; "RegQueryValueEx() --> RegOpenKeyEx() failed").
inline constexpr int32_t kRegistryKey = -1;
// A required value is missing ("RegQueryValueEx() --> RegQueryValueEx()
// failed", detail = value name).
inline constexpr int32_t kRegistryValue = -2;
// Serial: an event could not be created ("StartCommunication() -->
// CreateEvent() failed", detail "m_hEventThreadExit").
inline constexpr int32_t kCreateEvent = -3;
// The device cannot be opened ("StartCommunication() --> CreateFile()
// failed"); USB also: unknown product, bootloader download failed, data
// event not registered.
inline constexpr int32_t kOpenDevice = -4;
// Serial: SetCommMask, SetCommTimeouts, GetCommState, SetCommState failed.
inline constexpr int32_t kSetCommMask = -5;
inline constexpr int32_t kSetCommTimeouts = -6;
inline constexpr int32_t kGetCommState = -7;
inline constexpr int32_t kSetCommState = -8;
// Serial: a ring buffer could not be allocated ("StartCommunication() -->
// SetBufferSize() failed").
inline constexpr int32_t kBufferSize = -10;
// Serial: a thread or its events could not be started ("StartCommunication()
// --> CreateThread() failed", "StartCommunication() --> StartThread() failed").
inline constexpr int32_t kStartThread = -11;
// Download failed ("StartCommunication() --> DownLoad failed", detail
// "LoadToRAM()", "LoadToFLASH()" or "LoadToRAM_TesselpKV()").
inline constexpr int32_t kDownload = -14;
// Unknown UseFlash value ("StartCommunication()", detail "use flash unknown
// value"); serial also: unknown manual flash mode, failed flash download.
inline constexpr int32_t kUseFlash = -15;
// No memory for the connection ("Object instantiation failed!", detail
// "Global CComm object couldn't be initiated!").
inline constexpr int32_t kNoMemory = -18;
// USB: the box's bootloader is too old ("StartCommunication() --> Booloader
// have to be updated", detail "Bootloader version less then 1.03").
inline constexpr int32_t kBootloaderTooOld = -19;
// USB: a box is attached but this user may not open it ("StartCommunication()
// --> no permission for the USB box", detail names the box and the udev
// rule). Also FindDevice's answer when the only fitting box is such a one.
inline constexpr int32_t kAccessDenied = -20;

}  // namespace linklayer::code
