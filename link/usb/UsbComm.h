// CUsbComm: one USB connection. StartCommunication reads the registry, opens
// the box (classes A/C, then B; the bootloader device for a 2G sitting in its
// bootloader), hands the driver the data event and starts the firmware,
// downloading it when needed. Afterwards Read and Write are one synchronous
// driver call each; a failed Read whose presence test finds the box gone
// stops the connection, and every later Read/Write returns 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Firmware.h"
#include "TrayNotify.h"
#include "UsbDevice.h"
#include "UsbSettings.h"
#include "link/Comm.h"
#include "platform/sync.h"

namespace linkusb {

// Process-wide marks, one set per loaded library.
struct ProcessMarks {
  std::atomic<uint32_t> downloadCounter{0};
  std::atomic<bool> bootloaderStarted{false};
  std::atomic<bool> traffic{false};
};
ProcessMarks& marks();

class CUsbComm : public linklayer::CComm {
 public:
  CUsbComm();
  ~CUsbComm() override;

  void StartCommunication(const char* keyPath, const char* selector, uint32_t mode) override;
  void StopCommunication() override;
  uint32_t Write(const uint8_t* frame, uint32_t length) override;
  uint32_t Read(uint8_t* buffer, uint32_t size) override;
  uint32_t GetEvent() override { return dataEvent_.handle(); }
  uint32_t GetOccupiedTxBuffer() override { return 4224; }
  bool IsLost() const override { return lost_; }
  int GetFirmwareFileVersion(const char* keyPath, char* buffer) override;

  // 1 present / 0 absent (traced).
  int TestDriver();
  // Shows the text as the connection's notification for 10 s and returns 1
  // after those 10 s (a fixed pause). Without a tray (a connection that has
  // not started) nothing is shown: 1 at once.
  int ShowBalloon(const char* text, const char* title, uint32_t flags);
  // The connection's notifications; nullptr before the start completed.
  CTrayNotify* tray() { return tray_.get(); }

  const UsbSettings& settings() const { return settings_; }
  int driverKind() const { return kind_; }

 private:
  DeviceHandle handle() const;
  void setHandle(DeviceHandle h);
  void closeHandle();
  bool registerEvent(bool give);
  void openAtStart();
  void bootloaderStart();
  void reopenAfterReset();
  void reset();
  void restart2G();
  int readVersions(bool loaderFile);
  void checkBootloaderAge();
  void writeUseFlashKey();
  std::string serialText();
  void showTray();

  std::string keyPath_;
  uint32_t mode_ = 0;
  bool selectorGiven_ = false;
  UsbSettings settings_;
  uint32_t product_ = 0;
  // Cleared by the receive thread when its read finds the box removed,
  // while other threads write.
  std::atomic<bool> started_{false};
  std::atomic<bool> lost_{false};  // a failed read found the box removed
  int kind_ = 0;
  plat::Event dataEvent_{plat::Reset::Auto};
  plat::CriticalSection stopLock_;
  mutable std::mutex handleLock_;  // the handle may be closed by removal handling
  DeviceHandle handle_;
  CUsbDevice usb_;
  CFirmware firmware_;
  std::unique_ptr<CTrayNotify> tray_;
};

}  // namespace linkusb
