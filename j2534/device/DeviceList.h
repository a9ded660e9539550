// CDeviceList: the open devices of the process, sorted by DeviceID, and the
// process-wide J1699 flag (taken from the device opened last). Every
// operation runs under the list's own lock.
//
// Devices are shared: find() hands out a reference that keeps the device
// alive while an export works on it, even if another thread closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/sync.h"

class CDevice;
class CError;

class CDeviceList {
 public:
  static constexpr uint32_t kIdStep = 0x10000;

  explicit CDeviceList(CError& error);
  ~CDeviceList();  // destroys the devices still open
  CDeviceList(const CDeviceList&) = delete;
  CDeviceList& operator=(const CDeviceList&) = delete;

  // A new device with the lowest free DeviceID. Throws CErrorException
  // ERR_FAILED "no Device available." when all 65535 IDs are in use.
  std::shared_ptr<CDevice> createDevice();
  // Unlinks the device; it is destroyed when the last user lets it go.
  // Throws ERR_FAILED "DeviceID not found in DeviceID list" when unknown.
  void deleteDevice(uint32_t deviceId);
  std::shared_ptr<CDevice> find(uint32_t deviceId) const;
  // Closes every device still open (process exit, library unload).
  void closeAll();

  bool j1699() const;
  void setJ1699(bool on);

  // The DeviceID a new device gets with these IDs in use (sorted, ascending),
  // or nothing when the last one is 0xFFFF0000.
  static std::optional<uint32_t> freeId(const std::vector<uint32_t>& sortedIds);

 private:
  CError& error_;
  mutable plat::CriticalSection lock_;
  std::vector<std::shared_ptr<CDevice>> devices_;  // sorted by DeviceID
  bool j1699_ = false;
};
