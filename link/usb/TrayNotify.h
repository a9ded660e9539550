// CTrayNotify: what the shell's notification icon of a USB connection was,
// as desktop notifications. The arrival notice names the maker, the model
// and the serial number (the icon's tooltip); the prepared error balloon
// becomes the removal notice, which replaces the arrival notice in place;
// ShowBalloon's text replaces it too. Every call returns at once (the
// notifier's thread talks to the session bus); without a session bus nothing
// is shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/notify.h"

namespace linkusb {

struct TrayTexts {
  std::string tooltip;  // "Dravik Quarvo GmbH - Tessel+ KV (SN 004711)", at most 127 characters
  std::string title;    // "Error: Tessel+ KV  -  Serial Number 004711", at most 63 characters
};

// The texts for a product and its serial number text; a serial of all
// zeros (or empty) is unknown and left out.
TrayTexts trayTexts(uint32_t product, const std::string& serial);

// The removal balloon's text.
extern const char* const kRemovalText;

class CTrayNotify {
 public:
  CTrayNotify(uint32_t product, const std::string& serial);

  // Shows the arrival notice (the icon with its tooltip).
  void arrival();
  // Shows the prepared removal balloon.
  void removal();
  // ShowBalloon: text (at most 255) under title (at most 63), icon by the
  // shell's balloon icon flags, for 10 s.
  void balloon(const char* text, const char* title, uint32_t iconFlags);
  // The icon goes (StopCommunication): withdraws the arrival notice; a
  // balloon stays until its time-out, so a removal notice is still read.
  void remove();
  // Waits until everything asked so far reached the bus (tests).
  bool flush(uint32_t timeoutMs) { return notifier_.flush(timeoutMs); }

  const TrayTexts& texts() const { return texts_; }

 private:
  TrayTexts texts_;
  plat::notify::Notifier notifier_;
  std::atomic<bool> balloonShown_{false};  // set on the receive thread, read by StopCommunication
};

}  // namespace linkusb
