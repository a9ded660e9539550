/*
 * Runs one command line action: listing the devices, changing one device, or searching the network
 * for boxes. runCommandMode() checks the combination of options and hands over to configure() or
 * discover(), or lists the slots itself. A change is made on a copy of the slot read from the
 * registry, and applyDevice() is called once every option has been accepted, so a bad option
 * leaves the registry as it was. Results go to out and complaints to err, and the exit code tells
 * usage errors, setup problems, failures and empty results apart.
 */
#include "CommandMode.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Apply.h"
#include "BoxFinder.h"
#include "DeviceTable.h"
#include "NetworkPage.h"
#include "SerialPage.h"
#include "Texts.h"
#include "platform/registry.h"
#include "tools/Json.h"
#include "tools/PassthruJson.h"

namespace ptsetup {
namespace {

// These two lists decide which page a command line belongs to. An option that edits a slot must
// stand in one of them as well as in commandLine(), or configure() does not count it when it picks
// the page.
const char* const kSerialOptions[] = {"com", "baud", "mode"};
const char* const kNetworkOptions[] = {"by", "ip", "ip-port", "tk-port", "serialnumber", "devicename"};
constexpr uint32_t kMaxComPort = 255;

template <size_t N>
bool anyOf(const tools::CommandLine& args, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return args.has(n); });
}

// A missing value prints as "-", which keeps it apart from a stored 0.
std::string dword(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string str(const std::optional<std::string>& v) { return v ? *v : "-"; }
tools::Json dwordJson(const std::optional<uint32_t>& v) { return v ? tools::Json(*v) : tools::Json(); }
tools::Json strJson(const std::optional<std::string>& v) { return v ? tools::Json(*v) : tools::Json(); }

// Serial leaves the switch and shares the final return, so the function also has a result for a
// value outside the enum.
const char* pageName(Page page) {
  switch (page) {
    case Page::Network: return "network";
    case Page::SlimKV: return "slim";
    case Page::Serial: break;
  }
  return "serial";
}

// The page follows from the key name, not from the values present. A slot without a Parameter key
// ends after the page, and a slim device shows the page alone.
std::string slotText(const DeviceSlot& s) {
  std::string line = s.keyName + "\n  page " + pageName(pageFor(s.keyName));
  if (!s.hasParameterKey) return line + ", no Parameter key (not configurable)\n";
  switch (pageFor(s.keyName)) {
    case Page::Serial: {
      std::string mode;
      switch (modeOf(s.serialBlockSize)) {
        case SerialMode::Normal: mode = text::kNormalMode; break;
        case SerialMode::Safe: mode = text::kSafeMode; break;
        case SerialMode::Bluetooth: mode = text::kBluetooth; break;
        case SerialMode::None: mode = "no mode"; break;
      }
      return line + ", ComPort " + dword(s.comPort) + ", Baudrate " + dword(s.baudrate) + ", SerialBlockSize " +
             dword(s.serialBlockSize) + " (" + mode + ")\n";
    }
    case Page::Network:
      return line + ", IP Type " + dword(s.ipType) + ", IP Address " + str(s.ipAddress) + ", IP Port " +
             dword(s.ipPort) + ", Tk Port " + dword(s.tkPort) + ", Serialnumber " + str(s.serialNumber) +
             ", Devicename " + str(s.deviceName) + "\n";
    case Page::SlimKV: break;
  }
  return line + "\n";
}

// Unlike slotText(), this gives every value whatever the page is, so each device has the same set
// of members.
tools::Json slotJson(const DeviceSlot& s) {
  return tools::Json::object()
      .set("device", s.keyName)
      .set("page", pageName(pageFor(s.keyName)))
      .set("parameterKey", s.hasParameterKey)
      .set("ComPort", dwordJson(s.comPort))
      .set("Baudrate", dwordJson(s.baudrate))
      .set("SerialBlockSize", dwordJson(s.serialBlockSize))
      .set("IP Type", dwordJson(s.ipType))
      .set("IP Address", strJson(s.ipAddress))
      .set("IP Port", dwordJson(s.ipPort))
      .set("Tk Port", dwordJson(s.tkPort))
      .set("Serialnumber", strJson(s.serialNumber))
      .set("Devicename", strJson(s.deviceName))
      .set("Interface", strJson(s.interface));
}

// Returns false in every case, so a caller can print the message and report failure in one return
// statement.
bool usageError(std::FILE* err, const std::string& text) {
  std::fprintf(err, "ptsetup: %s\n", text.c_str());
  return false;
}

bool parseNumberOption(const tools::CommandLine& args, const char* name, uint32_t min, uint32_t max,
                       uint32_t* out, std::FILE* err) {
  const std::string text = args.value(name);
  auto v = parsePort(text);  // decimal 0..65535
  // parsePort() limits the number to 65535, and min and max narrow it further: "--com 300" parses
  // but fails against 255, and the message names the range 1 to 255. *out is written on success
  // alone.
  if (!v || *v < min || *v > max) {
    return usageError(err, "--" + std::string(name) + " must be a number from " + std::to_string(min) + " to " +
                               std::to_string(max) + " (got '" + text + "')");
  }
  *out = *v;
  return true;
}

bool takeText(const tools::CommandLine& args, const char* name, std::optional<std::string>* out, std::FILE* err) {
  const std::string text = args.value(name);
  // The limit counts bytes, so a character that takes two bytes in UTF-8 counts twice. An empty
  // text is accepted and makes the optional set, so it is written to the registry.
  if (text.size() > 99) return usageError(err, "--" + std::string(name) + " is longer than 99 characters");
  *out = text;
  return true;
}

// The serial options into the slot; false (message given) for a bad value.
bool editSerial(const tools::CommandLine& args, DeviceSlot& slot, std::FILE* err) {
  if (args.has("com")) {
    uint32_t com = 0;
    if (!parseNumberOption(args, "com", 1, kMaxComPort, &com, err)) return false;
    slot.comPort = com;
  }
  if (args.has("baud")) {
    const std::string baud = args.value("baud");
    // Compared as text, so the spelling must be exact: "057600" is refused.
    if (baud != "57600" && baud != "115200") return usageError(err, "--baud must be 57600 or 115200");
    slot.baudrate = baud == "57600" ? 57600u : 115200u;
  }
  if (args.has("mode")) {
    const std::string mode = args.value("mode");
    const bool bluetooth = isBluetoothDevice(slot.keyName);
    // The order of the branches matters: first the modes that fit the device, then known modes it
    // does not offer, then unknown words. "--mode safe" on a Bluetooth device therefore gets the
    // message "is not offered" instead of the list of modes.
    if (mode == "bluetooth" && bluetooth) slot.serialBlockSize = kBluetoothBlockSize;
    else if (mode == "normal" && !bluetooth) slot.serialBlockSize = kNormalBlockSize;
    else if (mode == "safe" && !bluetooth) slot.serialBlockSize = kSafeBlockSize;
    else if (mode == "normal" || mode == "safe" || mode == "bluetooth")
      return usageError(err, "--mode " + mode + " is not offered for " + slot.keyName +
                                 (bluetooth ? " (bluetooth only)" : " (normal or safe)"));
    else return usageError(err, "--mode must be normal, safe or bluetooth");
  }
  return true;
}

// Options are taken one after another and the first bad one ends the function, with earlier ones
// already in the slot. That does no harm because configure() passes a copy and drops it on false.
bool editNetwork(const tools::CommandLine& args, DeviceSlot& slot, std::FILE* err) {
  if (args.has("by")) {
    const std::string by = args.value("by");
    if (by == "ip") slot.ipType = 0u;
    else if (by == "serial") slot.ipType = 1u;
    else if (by == "name") slot.ipType = 2u;
    else return usageError(err, "--by must be ip, serial or name");
  }
  uint32_t port = 0;
  if (args.has("ip-port")) {
    if (!parseNumberOption(args, "ip-port", 0, 65535, &port, err)) return false;
    slot.ipPort = port;
  }
  if (args.has("tk-port")) {
    if (!parseNumberOption(args, "tk-port", 0, 65535, &port, err)) return false;
    slot.tkPort = port;
  }
  // An option that is absent counts as success, and the first text that is too long skips the
  // rest, so one message at most is printed.
  return (!args.has("ip") || takeText(args, "ip", &slot.ipAddress, err)) &&
         (!args.has("serialnumber") || takeText(args, "serialnumber", &slot.serialNumber, err)) &&
         (!args.has("devicename") || takeText(args, "devicename", &slot.deviceName, err));
}

int configure(const tools::CommandLine& args, std::FILE* out, std::FILE* err) {
  const bool serial = anyOf(args, kSerialOptions), network = anyOf(args, kNetworkOptions);
  // Equal means both kinds were given or neither was; both cases are refused, since one call
  // writes the values of one page.
  if (serial == network) {
    std::fprintf(err, "ptsetup: --device needs serial options (--com, --baud, --mode) or network options "
                      "(--by, --ip, --ip-port, --tk-port, --serialnumber, --devicename), not both\n");
    return tools::kExitUsage;
  }
  const std::string key = args.value("device");
  const auto slots = loadDevices();
  // The key must match exactly, including upper and lower case.
  auto it = std::find_if(slots.begin(), slots.end(), [&](const DeviceSlot& s) { return s.keyName == key; });
  if (it == slots.end()) {
    std::fprintf(err, "ptsetup: no device '%s' of %s here (ptsetup --list)\n", key.c_str(), kVendor);
    return tools::kExitSetup;
  }
  // The copy keeps the values read from the registry, so applyDevice() writes those of the page
  // back along with the edited ones: "--com 5" sets ComPort to 5 and writes Baudrate and
  // SerialBlockSize again as they were read, if present.
  DeviceSlot slot = *it;
  const Page page = pageFor(slot.keyName);
  if (page == Page::SlimKV) {
    std::fprintf(err, "ptsetup: %s\n", text::kNothingToConfigure);
    return tools::kExitUsage;
  }
  // Slim devices are gone by now, so not being a network device means serial. The check catches
  // network options for a serial device and the reverse.
  if ((page == Page::Network) != network) {
    std::fprintf(err, "ptsetup: %s is configured on the %s page\n", key.c_str(), pageName(page));
    return tools::kExitUsage;
  }
  if (!(network ? editNetwork(args, slot, err) : editSerial(args, slot, err))) return tools::kExitUsage;
  const ApplyResult result =
      applyDevice(slot, network ? PageValues::Network : PageValues::Serial, tools::passthru::defaultFolder());
  if (!result.written) {
    std::fprintf(err, "ptsetup: %s\n", result.error.c_str());
    return tools::kExitFailed;
  }
  // Prints the edited slot without reading the registry again. It comes before the check of the
  // discovery file because the values are already stored at this point, even if the command then
  // ends with kExitFailed.
  std::fputs(slotText(slot).c_str(), out);
  if (result.passthruFile.empty()) {
    std::fprintf(err, "ptsetup: discovery file not written: %s\n", result.passthruError.c_str());
    return tools::kExitFailed;
  }
  std::fprintf(out, "  discovery file %s\n", result.passthruFile.c_str());
  return tools::kExitOk;
}

int discover(const tools::CommandLine& args, std::FILE* out, std::FILE* err) {
  // The environment gives the default target, and --discovery-target replaces it.
  netdisc::Target target = netdisc::targetFromEnvironment();
  if (args.has("discovery-target")) {
    std::string error;
    auto parsed = netdisc::parseTarget(args.value("discovery-target"), &error);
    if (!parsed) {
      std::fprintf(err, "ptsetup: %s\n", error.c_str());
      return tools::kExitUsage;
    }
    target = *parsed;
  }
  // The empty stop function means the search ends by its own limits alone.
  const FindResult found = findBoxes(target, {});
  if (!found.error.empty()) {
    std::fprintf(err, "ptsetup: %s\n", found.error.c_str());
    return tools::kExitFailed;
  }
  if (args.has("json")) {
    tools::Json list = tools::Json::array();
    for (const FoundBox& box : found.boxes) {
      const auto& a = box.answer;
      list.push(tools::Json::object()
                    .set("Serialnumber", a.serialNumber)
                    .set("IP", a.address)
                    .set("IP Port", a.ipPort)
                    .set("Tk Port", a.tkPort)
                    .set("Name", a.deviceName)
                    .set("state", stateText(box.state)));
    }
    std::fprintf(out, "%s\n", list.text().c_str());
  } else {
    for (const FoundBox& box : found.boxes) {
      const auto& a = box.answer;
      // The widths are minimums: a longer name is printed in full and pushes the state to the
      // right.
      std::fprintf(out, "%-14s %-16s %-13s %-20s %s\n", a.serialNumber.c_str(), a.address.c_str(),
                   portsText(a.ipPort, a.tkPort).c_str(), a.deviceName.c_str(), stateText(box.state));
    }
    if (found.boxes.empty()) std::fprintf(out, "no box answered\n");
  }
  // A search that ran but found nothing has its own code, apart from kExitFailed for one that
  // could not run. With --json the empty list is still printed.
  return found.boxes.empty() ? tools::kExitNegative : tools::kExitOk;
}

}  // namespace

tools::CommandLine commandLine() {
  // The second field tells whether the option takes a value. The names must match the strings
  // given to has() and value() in this file.
  return tools::CommandLine({
      {"list", false, "list the maker's J2534 devices and their connection values"},
      {"device", true, "the device key to change"},
      {"com", true, "serial: COM port number (1-255)"},
      {"baud", true, "serial: 57600 or 115200"},
      {"mode", true, "serial: normal, safe or bluetooth"},
      {"by", true, "network: find the box by ip, serial or name"},
      {"ip", true, "network: the box's IP address"},
      {"ip-port", true, "network: IP port (0-65535)"},
      {"tk-port", true, "network: Tk port (0-65535)"},
      {"serialnumber", true, "network: the box's serial number"},
      {"devicename", true, "network: the box's device name"},
      {"discover", false, "list the network boxes that answer the discovery query"},
      {"discovery-target", true, "ADDRESS:PORT[:LISTEN] to query instead of 225.0.0.36:1602"},
      {"json", false, "print --list or --discover as JSON"},
      {"help", false, "this text"},
  });
}

bool wantsCommandMode(int argc) { return argc > 1; }

int runCommandMode(const tools::CommandLine& args, std::FILE* out, std::FILE* err) {
  const int actions = int(args.has("list")) + int(args.has("device")) + int(args.has("discover"));
  // Exactly one action is allowed, so no action or "--list --discover" (a count of 2) prints the
  // usage. Edit options without --device are refused too, as in "--list --com 3", instead of being
  // silently ignored. --help wins over all of this: it prints to out and returns kExitOk.
  if (args.has("help") || actions != 1 || (!args.has("device") && (anyOf(args, kSerialOptions) ||
                                                                    anyOf(args, kNetworkOptions)))) {
    std::fputs(args.usage("ptsetup").c_str(), args.has("help") ? out : err);
    return args.has("help") ? tools::kExitOk : tools::kExitUsage;
  }
  try {
    if (args.has("discover")) return discover(args, out, err);
    if (args.has("device")) return configure(args, out, err);
    const auto slots = loadDevices();
    if (args.has("json")) {
      tools::Json list = tools::Json::array();
      for (const auto& s : slots) list.push(slotJson(s));
      std::fprintf(out, "%s\n", list.text().c_str());
    } else {
      for (const auto& s : slots) std::fputs(slotText(s).c_str(), out);
      if (slots.empty()) std::fprintf(out, "%s\n", text::kNoDevices);
    }
    return slots.empty() ? tools::kExitNegative : tools::kExitOk;
  } catch (const plat::reg::RegistryError& e) {
    std::fprintf(err, "ptsetup: %s\n", e.what());
    return tools::kExitSetup;
  }
}

}  // namespace ptsetup
