/*
 * Reads the interface settings from the registry and turns names and strings from them into what
 * the open needs. Missing or unusable values fall back to defaults instead of failing.
 * chooseFirmware reports a bad name through its text field, which the caller must check before
 * using the file.
 */
#include "SerialSettings.h"

#include <charconv>
#include <optional>

#include "platform/registry.h"

namespace quzarserial {
namespace {

std::optional<std::string> text(const plat::reg::Key& key, const char* name) {
  const auto v = key.value(name);
  if (!v) return std::nullopt;
  if (auto s = v->asString()) return s;
  // A DWORD becomes decimal text, so number() handles both kinds alike.
  if (auto d = v->asDword()) return std::to_string(*d);
  return std::nullopt;
}

// Decimal text; anything else leaves the default.
uint32_t number(const plat::reg::Key& key, const char* name, uint32_t fallback) {
  const auto s = text(key, name);
  if (!s || s->empty()) return fallback;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  // The whole string must be digits that fit 32 bits: "9600 " and "4294967296" both give the
  // fallback.
  return ec == std::errc() && end == s->data() + s->size() ? v : fallback;
}

}  // namespace

SerialSettings SerialSettings::read() {
  SerialSettings s;
  try {
    const auto key = plat::reg::Key::open(plat::reg::Root::LocalMachine, kInterfaceKey);
    if (!key) return s;
    s.shortFirmwareName = text(*key, "ShortFirmwareName").value_or("");
    if (s.shortFirmwareName.size() > 13) s.shortFirmwareName.resize(13);
    s.comSpeed = number(*key, "COMspeed", 115200);
    // A stored "0" parses correctly, so it is replaced here and not by the fallback.
    if (s.comSpeed == 0) s.comSpeed = 115200;
    s.delayAfterDtrMs = number(*key, "DelayAfterDTR_ms", 0);
    s.resetByLines = number(*key, "UseDTR_RTS_AsPortyReset", 0) != 0;
    s.dialString = text(*key, "DialString").value_or("");
  } catch (...) {
    // An unreadable hive gives the defaults, as a missing key does.
  }
  return s;
}

FirmwareChoice chooseFirmware(const std::string& registryName, const std::string& requestName,
                              const std::string& fileName) {
  FirmwareChoice c;
  c.name = registryName.empty() ? requestName : registryName;
  if (c.name.empty()) {
    c.text = "Missing FirmwareName";
  } else if (c.name == "NO_FW") {
  } else if (c.name == "SPECIAL" || c.name == "SP_NQZ") {
    // The client's file name is joined to the library's folder: it names a
    // file there, never a path.
    if (fileName.empty() || fileName.find('/') != std::string::npos || fileName.find('\\') != std::string::npos ||
        fileName == "." || fileName == "..") {
      c.text = "illegal firmware file name: '" + fileName + "'";
    }
    c.file = fileName;
    c.threadsWanted = c.name == "SPECIAL";
  } else if (c.name.size() >= 5) {
    // Other names have at most four characters and go into the file name: "CL21" gives
    // "QUO_CL21.H86".
    c.text = "FirmwareName length";
  } else if (c.name == "C1K1") {
    c.file = kStandardFirmware;
  } else {
    c.file = "QUO_" + c.name + ".H86";
  }
  return c;
}

std::string dialBytes(const std::string& dialString) {
  std::string out;
  for (size_t i = 0; i < dialString.size(); ++i) {
    if (dialString[i] == '^' && i + 1 < dialString.size()) {
      // Takes two characters for one byte: "^M" is 0x4D & 0x1F = 0x0D, a carriage return.
      out += static_cast<char>(dialString[++i] & 0x1F);
    } else {
      out += dialString[i];
    }
  }
  return out;
}

}  // namespace quzarserial
