/*
 * Expands a table of products into the registry keys and the device list of an installation.
 * machineKeys emits two keys per product, chosen by its link flags, then four fixed keys;
 * j2534Devices reads the same table, so both describe the same devices. Only the paths vary with
 * the layout.
 */
#include "Products.h"

namespace install {

namespace {

// The board numbers of the maker's J2534 firmware; a device key's "BC" list
// names those the library accepts.
constexpr const char* kBoards = "22,29,30,31,32,33,37,41,42,43,44";

// Protocol values of a J2534 device key (SAE J2534-1 registry layout).
const std::vector<std::string> kFullProtocols = {"CAN",      "ISO15765", "J1850PWM", "J1850VPW",
                                                 "ISO9141",  "ISO14230", "SCI_A_ENGINE",
                                                 "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS"};
const std::vector<std::string> kCanKline = {"CAN", "ISO15765", "ISO9141", "ISO14230"};

// These two build the text and the number form of a value; the unused member stays empty or 0.
RegValue sz(std::string name, std::string text) { return {std::move(name), false, std::move(text), 0}; }
RegValue dw(std::string name, uint32_t v) { return {std::move(name), true, {}, v}; }

// Links of a product: a Relay+ KV answers on USB and on RS-232 (the
// library tries USB first, Interface "AUTOMATIC").
enum Link : unsigned { Usb = 1, Serial = 2, Net = 4 };

// The protocol list is shared by pointer and must not be null. The firmware may be null only for a
// product with neither Usb nor Serial.
struct Product {
  const char* keyName;
  const char* name;
  unsigned links;
  uint32_t usbProduct;  // USB products: the product identifier
  const char* firmware; // firmware file in the firmware folder
  uint32_t serialBlockSize;
  const std::vector<std::string>* protocols;
};

// A new row is enough to add a device to both the registry and the discovery files. The key name
// forms the registry path and identifies the discovery file, so it must be unique.
const Product kProducts[] = {
    {"Dravik QUARVO - Relay+ KV", "Relay+ KV", Usb | Serial, 3, "relaykv.h86", 64, &kFullProtocols},
    {"Dravik QUARVO - Tessel+ KV", "Tessel+ KV", Usb, 4, "tesselkv.h86", 64, &kFullProtocols},
    {"Dravik QUARVO - Tessel+ KV C3", "Tessel+ KV C3", Usb, 8, "tesselkv.h86", 64, &kFullProtocols},
    {"Dravik QUARVO - Relay+ KV 2G", "Relay+ KV 2G", Usb, 13, "relaykv2g.h86", 64, &kFullProtocols},
    {"Dravik QUARVO - Relay+ KV (Bluetooth)", "Relay+ KV (Bluetooth)", Serial, 0, "relaykv.h86", 230, &kFullProtocols},
    {"Dravik QUARVO - Scout KV", "Scout KV", Net, 0, nullptr, 64, &kCanKline},
};

}  // namespace

std::vector<RegKey> machineKeys(const Layout& l) {
  const std::string lib = l.libDir + "/";
  const std::string fw = l.firmwareDir() + "/";
  std::vector<RegKey> keys;
  for (const auto& p : kProducts) {
    // The path becomes "Software\\PassThruSupport.04.04\\Dravik QUARVO - Scout KV" for the last
    // row. Each supported protocol is then added as a number value of 1.
    RegKey device{std::string(kJ2534Root) + "\\" + p.keyName,
                  {sz("Vendor", kVendor), sz("Name", p.name), sz("FunctionLibrary", lib + "passthru32.so"),
                   sz("ConfigApplication", l.binDir + "/ptsetup")}};
    for (const auto& protocol : *p.protocols) device.values.push_back(dw(protocol, 1));
    // Takes its path from device, so it must be built before device is moved into the list below.
    RegKey parameter{device.path + "\\Parameter", {}};
    auto& v = parameter.values;
    v.push_back(sz("BC", kBoards));
    v.push_back(dw("SerialBlockSize", p.serialBlockSize));
    // Compares the whole mask, not single bits: Usb | Serial is 3 and gives "AUTOMATIC". A
    // combination not listed here would fall through to "ETH".
    if (p.links == (Usb | Serial)) v.push_back(sz("Interface", "AUTOMATIC"));
    else if (p.links == Usb) v.push_back(sz("Interface", "USB"));
    else if (p.links == Serial) v.push_back(sz("Interface", "RS232"));
    else v.push_back(sz("Interface", "ETH"));
    // This test also guards the pointer: Scout KV has only Net and a null firmware, which must not
    // be appended to a string.
    if (p.links & (Usb | Serial)) {
      v.push_back(sz("Firmware", fw + p.firmware));
      v.push_back(dw("ReloadFirmware", 0));
      v.push_back(dw("UseFlash", 0));
    }
    // The link blocks are independent, so Relay+ KV with links 3 gets both the USB and the RS-232
    // values, while its Bluetooth row with links 2 gets only the latter.
    if (p.links & Usb) {
      v.push_back(sz("Data Link Layer USB", lib + "linkusb.so"));
      v.push_back(dw("USB Device", p.usbProduct));
      v.push_back(sz("DeviceId", p.usbProduct == 13 ? "00000000" : "000000"));
      // The one key whose modules path serves every device.
      if (p.usbProduct == 13) v.push_back(sz("Quarvo Modules Path", l.libDir));
    }
    if (p.links & Serial) {
      v.push_back(sz("Data Link Layer RS232", lib + "linkserial.so"));
      v.push_back(dw("ComPort", 1));
      v.push_back(dw("Baudrate", 115200));
      v.push_back(sz("BootFile1", fw + "ldr1st_s.h86"));
      v.push_back(sz("BootFile2", fw + "ldr2nd_s.h86"));
      v.push_back(sz("FlashBootFile", fw + "flashprg.h86"));
      v.push_back(dw("ResetType", 1));
    }
    if (p.links & Net) {
      v.push_back(sz("Data Link Layer", lib + "linknet.so"));
      v.push_back(dw("IP Type", 0));
      v.push_back(sz("IP Address", "192.168.0.100"));
      v.push_back(dw("IP Port", 0));
      v.push_back(dw("Tk Port", 0));
      v.push_back(sz("Serialnumber", ""));
      v.push_back(sz("Devicename", ""));
    }
    // The device goes in ahead of its Parameter key, which lets writeKeys create and record it
    // before the child.
    keys.push_back(std::move(device));
    keys.push_back(std::move(parameter));
  }

  const std::string quzar = "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\";
  // The Dll value is among the names writeKeys refreshes on each run, so it follows the layout;
  // the other values here are defaults that a user's setting overrides.
  keys.push_back({quzar + "QZN4kv1u",
                  {sz("Dll", lib + "QZ2kkv1u.so"), dw("FilterOutTxFlowState", 1), dw("_WinVer", 0),
                   dw("_MsgBox", 0), sz("_fopen_s 1", "r"), sz("_fopen_s 2", "wt"),
                   sz("_fopen_s hexfile", "r")}});
  keys.push_back({quzar + "QZN4kv1s", {sz("Dll", lib + "QZN4quo_.so")}});
  keys.push_back({quzar + "QZN4quo_",
                  {sz("COMspeed", "115200"), sz("DelayAfterDTR_ms", "0"), sz("UseDTR_RTS_AsPortyReset", "0"),
                   sz("DialString", "")}});
  keys.push_back({"Software\\Dravik Quarvo GmbH\\TesselpKV-Bootloader-Update",
                  {dw("C3", 0), dw("Interface", 0), dw("Comport", 1)}});
  return keys;
}

std::vector<J2534Device> j2534Devices(const Layout& l) {
  std::vector<J2534Device> out;
  for (const auto& p : kProducts)
    out.push_back({p.keyName, p.name, l.libDir + "/passthru32.so", *p.protocols});
  return out;
}

}  // namespace install
