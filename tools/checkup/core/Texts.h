// The checkup tool's own texts: registry names and the log lines, exactly as
// technicians and their support staff know them from the log list.
#pragma once

namespace checkup::text {

// Registry (HKEY_LOCAL_MACHINE). The serial library's path is read from the
// QZN4kv1s key although that library keeps its own settings under QZN4quo_:
// installations write the Dll value under both.
inline constexpr const char* kUsbInterfaceKey = "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1u";
inline constexpr const char* kSerialInterfaceKey = "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1s";
inline constexpr const char* kDllValue = "Dll";
// The J2534 04.04 interface gives each installed device its own key under PassThruSupport.04.04,
// and the FunctionLibrary value in it holds the path of the device's library.
inline constexpr const char* kJ2534DeviceKey = "SOFTWARE\\PassThruSupport.04.04\\Dravik QUARVO - Tessel+ KV";
inline constexpr const char* kFunctionLibraryValue = "FunctionLibrary";

// Settings (HKEY_CURRENT_USER).
inline constexpr const char* kSettingsKey = "SOFTWARE\\Dravik Quarvo GmbH\\Tessel+ KV Checkup";
// Settings reads and writes under these names. After a rename load() would no longer find what the
// user has stored and would return the default.
inline constexpr const char* kInterfaceSetting = "Interface";
// Stored as a string, so the user gets back the text as typed; the other two settings are dwords.
inline constexpr const char* kEcuAddressSetting = "ECU Address";
inline constexpr const char* kModeSetting = "5Baud Mode";

// Installation state.
inline constexpr const char* kQuzarInstalled = "Tessel+ KV Quzar is installed";
inline constexpr const char* kQuzarNotInstalled = "Tessel+ KV Quzar is NOT INSTALLED!!!!!!!!!!";
inline constexpr const char* kJ2534Installed = "Tessel+ KV J2534-1 is installed";
inline constexpr const char* kJ2534NotInstalled = "Tessel+ KV J2534-1 is NOT INSTALLED!!!!!!!!!!";

// Frame of every test.
inline constexpr const char* kRule = "------------------------------------------------------------";
// Takes the path, then the error number as unsigned long. Log::format() hands both to vsnprintf,
// which reads them by these specifiers, so text and call must change together.
inline constexpr const char* kCouldNotLoad = "Could not load %s  - LastError: %lu";
// One missing function of the three is enough for this line, and it does not tell which.
inline constexpr const char* kNoFunctions = "Could not get function pointers!";

// Quzar connection.
inline constexpr const char* kQuzarLoaded = "Quzar DLL loaded";
inline constexpr const char* kCreateEventFailed = "CreateEvent() failed - LastError: %lu";
inline constexpr const char* kEventRegistrationFailed = "Event registration failed!";
inline constexpr const char* kEventRegistered = "Event registered";
// Logged before the request is written; after a timeout an empty line is all that follows it from
// open().
inline constexpr const char* kDriverOpenRequest = "Driver open request";
inline constexpr const char* kDriverOpened = "Driver opened";
// open() follows this with the result text from the driver's answer, on a line of its own.
inline constexpr const char* kDriverOpenFailed = "Driver open failed!";
// Means that writing the close request returned 0; close() does not wait for a confirmation.
inline constexpr const char* kDriverClosed = "Driver closed";
inline constexpr const char* kDriverCloseFailed = "Driver close failed!";
// Also appears after a failed open() once the library had loaded, since close() then unloads it.
inline constexpr const char* kQuzarUnloaded = "Quzar DLL unloaded!";
inline constexpr const char* kQuzarUnloadFailed = "Could not unload Quzar DLL - LastError: %lu";

// Quzar test.
inline constexpr const char* kQuzarHead = "---  Quzar Test  ------------------------------------------";
inline constexpr const char* kQuzarSuccess = "---  Quzar Test SUCCESS  ----------------------------------";
inline constexpr const char* kQuzarFailed = "---  Quzar Test FAILED  -----------------------------------";
inline constexpr const char* kInterfaceInfoFailed = "Driver get interface info failed!";
inline constexpr const char* kInterfaceInfo = "Interface Info";
// The labels of this block are padded to 18 characters, so the values line up in a fixed-width
// font.
inline constexpr const char* kInterfaceType = "Interface Type:   %u";
inline constexpr const char* kPortNumber = "Port Number:      %u";
inline constexpr const char* kBoardCode = "Board Code:       %s";
inline constexpr const char* kShortBoardName = "Short Board Name: %s";
inline constexpr const char* kLongBoardName = "Long Board Name:  %s";
inline constexpr const char* kDeviceInfoFailed = "Driver get device info failed!";
inline constexpr const char* kDeviceInfo = "Device Info";
// This block is padded to 21 characters, the length of its longest label with one space.
inline constexpr const char* kFirmwareCode = "Firmware Code:       %s";
inline constexpr const char* kShortFirmwareName = "Short Firmware Name: %s";
inline constexpr const char* kVersionCode = "Version Code:        %s";
inline constexpr const char* kLongFirmwareName = "Long Firmware Name:  %s";

// J2534 test.
inline constexpr const char* kJ2534Head = "---  J2534-1 Test  -----------------------------------------";
inline constexpr const char* kJ2534Success = "---  J2534-1 Test SUCCESS  ---------------------------------";
inline constexpr const char* kJ2534Failed = "---  J2534-1 Test FAILED  ----------------------------------";
inline constexpr const char* kJ2534Loaded = "J2534-1 DLL loaded";
inline constexpr const char* kDeviceOpened = "Tessel+ KV J2534-1 Device opened";
// PassThruReadVersion delivers all three versions as strings, hence %s in each line, again with
// labels of 18 characters.
inline constexpr const char* kFirmwareVersion = "Firmware version: %s";
inline constexpr const char* kDllVersion = "DLL version:      %s";
inline constexpr const char* kApiVersion = "API version:      %s";
inline constexpr const char* kReadVersionFailed = "PassThruReadVersion failed!";
inline constexpr const char* kDeviceClosed = "Tessel+ KV J2534-1 Device closed";
inline constexpr const char* kCloseFailed = "PassThruClose failed!";
inline constexpr const char* kLastError = "Last Error:";
inline constexpr const char* kGetLastErrorFailed = "PassThruGetLastError failed!";
inline constexpr const char* kOpenFailed = "PassThruOpen failed!";
inline constexpr const char* kJ2534Unloaded = "J2534-1 DLL unloaded!";
inline constexpr const char* kJ2534UnloadFailed = "Could not unload J2534-1 DLL - LastError: %lu";

// Five-baud test.
inline constexpr const char* kFiveBaudHead = "---  Quzar ISO9141 - 5 Baud Init Test  --------------------";
inline constexpr const char* kFiveBaudSuccess = "---  Quzar ISO9141 - 5 Baud Init Test SUCCESS  ------------";
inline constexpr const char* kFiveBaudFailed = "---  Quzar ISO9141 - 5 Baud Init Test FAILED  -------------";
// Two digits at least, with a leading zero: address 5 prints as 05.
inline constexpr const char* kEcuAddress = "ECU Address: %02X";
// The request carries one byte: a larger address is refused, not cut.
inline constexpr const char* kEcuAddressTooLarge = "ECU Address: %s is larger than FF - test not started!";
inline constexpr const char* kInitFailed = "ISO9141 Initialisation failed!";
inline constexpr const char* kInitConfirmation = "ISO9141 Initialisation Confirmation";
inline constexpr const char* kInitSuccess = "Initialisation SUCCESS";
// Prints the code in decimal, unlike kFiveBaudFailedCode: a value of 16 shows as 16 here and as
// 0x10 there.
inline constexpr const char* kInitFailedCode = "Initialisation FAILED - ErrorCode: %d";
inline constexpr const char* kInitConfirmationMissing = "ISO9141 Initialisation Confirmation missing!!!";
inline constexpr const char* kFiveBaudConfirmation = "ISO9141 - 5 Baud Initialisation Confirmation";
inline constexpr const char* kFiveBaudFailedCode = "5 Baud Initialisation FAILED - ErrorCode: 0x%02X";
inline constexpr const char* kFiveBaudInitSuccess = "5 Baud Initialisation SUCCESS";
// The 0x is literal text because the # flag leaves it out for zero; bytes 0 and 8 print as 0x00
// 0x08.
inline constexpr const char* kKeyBytes = "Key Bytes: 0x%02X 0x%02X";
inline constexpr const char* kModeConfirmation = "ISO9141 - 5 Baud Tavoli Initialization Confirmation";
// Differs from kFiveBaudInitSuccess in one letter, z for s, so a text comparison can tell the two
// lines apart.
inline constexpr const char* kModeInitSuccess = "5 Baud Initialization SUCCESS";
inline constexpr const char* kSubKeyBytes = "SubKey Bytes: 0x%02X 0x%02X";
inline constexpr const char* kFiveBaudConfirmationMissing = "ISO9141 - 5 Baud Initialisation Confirmation missing!!!";
inline constexpr const char* kCommunicationComplete = "ISO9141 - Communication test complete";
inline constexpr const char* kMissingIdCode = "5 Baud Initialisation FAILED - missing ID Code";
inline constexpr const char* kIdCode = "ID Code:";
inline constexpr const char* kIteration = "----- %d iteration -----";
// The numbers 1 to 5 give the order of the steps; the received lines of steps 2 and 4 share their
// wording and differ in the number alone.
inline constexpr const char* kSentRequest = "1. sent request - Tester --> ECU";
inline constexpr const char* kObjectReceived2 = "2. Object received - ECU --> Tester";
inline constexpr const char* kObject2 = "2. Object:";
inline constexpr const char* kAcknSent = "3. Ackn. sent confirmation - Tester --> ECU";
inline constexpr const char* kObjectReceived4 = "4. Object received - ECU --> Tester";
inline constexpr const char* kObject4 = "4. Object:";
inline constexpr const char* kAckn5 = "5. Ackn.:";
// Right-aligned in ten columns: 1500 is printed after six extra spaces.
inline constexpr const char* kTimeElapsed = "##### Time elapsed: %10d";
// The second space after the colon makes this number line up with the one above. %lu needs an
// unsigned long, so a narrower value must be cast.
inline constexpr const char* kFaultCount = "##### Fault Count:  %10lu";

}  // namespace checkup::text
