/*
 * Reads the library paths of the two interfaces from the registry into the state that the tests
 * use. The flags are cleared first and set only for what is found, and the two result lines are
 * logged in the same order each time.
 */
#include "InstallState.h"

#include <optional>

#include "Texts.h"
#include "platform/registry.h"

namespace checkup {

namespace {

constexpr size_t kMaxPath = 260;

// A REG_SZ value of up to 260 characters; other types, longer texts, a
// missing key or an unreadable hive count as not found.
std::optional<std::string> readPath(const char* key, const char* value) {
  try {
    auto k = plat::reg::Key::open(plat::reg::Root::LocalMachine, key);
    if (!k) return std::nullopt;
    auto v = k->value(value);
    if (!v || v->type != plat::reg::Type::Sz) return std::nullopt;
    auto s = v->asString();
    // The longest path accepted has 259 characters; 260 or more counts as not found.
    if (!s || s->empty() || s->size() >= kMaxPath) return std::nullopt;
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void InstallState::refresh(const Log& log) {
  quzarInstalled = false;
  j2534Installed = false;
  if (auto usb = readPath(text::kUsbInterfaceKey, text::kDllValue)) {
    usbLibrary = *usb;
    quzarInstalled = true;
  }
  if (quzarInstalled) {
    // The USB library alone is not enough, so the flag is taken back until the serial one is
    // found. With only USB registered, usbLibrary is updated but the flag stays false.
    quzarInstalled = false;
    if (auto serial = readPath(text::kSerialInterfaceKey, text::kDllValue)) {
      serialLibrary = *serial;
      quzarInstalled = true;
    }
  }
  if (auto j2534 = readPath(text::kJ2534DeviceKey, text::kFunctionLibraryValue)) {
    j2534Library = *j2534;
    j2534Installed = true;
  }
  log.line(quzarInstalled ? text::kQuzarInstalled : text::kQuzarNotInstalled);
  log.line(j2534Installed ? text::kJ2534Installed : text::kJ2534NotInstalled);
  log.empty();
}

}  // namespace checkup
