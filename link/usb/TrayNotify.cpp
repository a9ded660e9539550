/*
 * Builds two length-limited strings from a product id and a serial text at construction, then
 * shows them through one notifier: the tooltip as the arrival notice, the title as the heading of
 * the removal notice. Removal and caller-supplied balloons set a flag, and remove() reads it to
 * decide whether the notice is withdrawn or left to its time-out.
 */
#include "TrayNotify.h"

#include "Products.h"

namespace linkusb {

namespace {

constexpr int32_t kBalloonMs = 10000;
constexpr size_t kTooltipMax = 127;
constexpr size_t kTitleMax = 63;
constexpr size_t kTextMax = 255;

std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

const char* errorTitle(uint32_t product) {
  switch (product) {
    case kProductRelay: return "Error: Relay+ KV";
    case kProductTessel: return "Error: Tessel+ KV";
    case kProductRelay2G: return "Error: Relay+ KV 2G";
    default: return "Error: UNKNOWN Dravik Quarvo USB Device";
  }
}

}  // namespace

const char* const kRemovalText =
    "The Device was removed respectively powerd off during communication! You have to restart the "
    "application and reconnect respectively power on the device in front of any further communication";

TrayTexts trayTexts(uint32_t product, const std::string& serial) {
  const Product* p = findProduct(product);
  const std::string model = p ? std::string(p->model) : std::string("UNKNOWN Dravik Quarvo USB Device");
  TrayTexts t;
  t.title = errorTitle(product);
  // "000000" and "" hold no character other than '0', so both texts go without a number; "004711"
  // is known because of the 4 at index 2.
  const bool known = serial.find_first_not_of('0') != std::string::npos;
  if (known) {
    t.tooltip = "Dravik Quarvo GmbH - " + model + " (SN " + serial + ")";
    t.title += "  -  Serial Number " + serial;
  } else {
    t.tooltip = "Dravik Quarvo GmbH - " + model;
  }
  t.tooltip = cut(t.tooltip, kTooltipMax);
  t.title = cut(t.title, kTitleMax);
  return t;
}

CTrayNotify::CTrayNotify(uint32_t product, const std::string& serial)
    : texts_(trayTexts(product, serial)), notifier_("linkusb") {}

void CTrayNotify::arrival() { notifier_.show(texts_.tooltip, "", plat::notify::iconForFlags(1), kBalloonMs); }

void CTrayNotify::removal() {
  // Set before the notice is shown, so a remove() running on another thread in between leaves the
  // notice alone.
  balloonShown_ = true;
  notifier_.show(texts_.title, kRemovalText, plat::notify::iconForFlags(3), kBalloonMs);
}

void CTrayNotify::balloon(const char* text, const char* title, uint32_t iconFlags) {
  balloonShown_ = true;
  notifier_.show(cut(title ? title : "", kTitleMax), cut(text ? text : "", kTextMax),
                 plat::notify::iconForFlags(iconFlags), kBalloonMs);
}

void CTrayNotify::remove() {
  if (!balloonShown_) notifier_.close();
}

}  // namespace linkusb
