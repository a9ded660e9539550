/*
 * Keeps the open devices in a vector ordered by DeviceID and hands them out as shared pointers, so
 * an unlinked device lives until its last holder drops it. Creation picks the lowest free ID and
 * inserts at the matching place, because the ID search relies on ascending order. Removal unlinks
 * under the lock but closes the device afterwards, so its stop commands do not hold up lookups by
 * other threads.
 */
#include "device/DeviceList.h"

#include <algorithm>
#include <new>

#include "device/Device.h"
#include "common/ErrorException.h"
#include "j2534.h"

CDeviceList::CDeviceList(CError& error) : error_(error) {}

CDeviceList::~CDeviceList() { closeAll(); }

void CDeviceList::closeAll() {
  // The swap leaves the member list empty before any device is destroyed, so a second call, such
  // as the one from the destructor, finds nothing to do.
  std::vector<std::shared_ptr<CDevice>> devices;
  {
    plat::Lock guard(lock_);
    devices.swap(devices_);
  }
  // Destroyed outside the lock: each stops its receive thread and link.
}

// With 0x10000 and 0x30000 in use, the candidate 0x20000 lies below the next entry and is
// returned. With 0x10000 and 0x20000 it equals the next entry, so the scan moves on and yields
// 0x30000.
std::optional<uint32_t> CDeviceList::freeId(const std::vector<uint32_t>& sortedIds) {
  if (sortedIds.empty() || sortedIds.front() > kIdStep) return kIdStep;
  for (size_t i = 0; i < sortedIds.size(); ++i) {
    uint32_t candidate = sortedIds[i] + kIdStep;  // wraps to 0 after 0xFFFF0000
    if (candidate == 0) return std::nullopt;
    if (i + 1 < sortedIds.size() && candidate >= sortedIds[i + 1]) continue;
    return candidate;
  }
  return std::nullopt;
}

std::shared_ptr<CDevice> CDeviceList::createDevice() {
  plat::Lock guard(lock_);
  std::vector<uint32_t> ids;
  // Covers the ID vector, the device and the insertion alike: running out of memory in any of them
  // is reported as ERR_FAILED.
  try {
    ids.reserve(devices_.size());
    for (const auto& d : devices_) ids.push_back(d->id());
    std::optional<uint32_t> id = freeId(ids);
    if (!id) {
      J2534_THROW(ERR_FAILED, "no Device available.",
                  "ERR_FAILED --> CreateDevice() maximum Device numbers reached");
    }
    auto device = std::make_shared<CDevice>(*id, error_);
    auto at = std::lower_bound(devices_.begin(), devices_.end(), *id,
                               [](const auto& d, uint32_t v) { return d->id() < v; });
    devices_.insert(at, device);
    return device;
  } catch (const std::bad_alloc&) {
    J2534_THROW(ERR_FAILED, "no memory available for new Device", "ERR_FAILED --> CreateDevice()");
  }
}

void CDeviceList::deleteDevice(uint32_t deviceId) {
  std::shared_ptr<CDevice> gone;
  {
    plat::Lock guard(lock_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [deviceId](const auto& d) { return d->id() == deviceId; });
    if (it == devices_.end()) {
      J2534_THROW(ERR_FAILED, "DeviceID not found in DeviceID list",
                  "ERR_FAILED --> DeleteDevice() device not deleted");
    }
    gone = std::move(*it);
    devices_.erase(it);
  }
  // Its channels close now, outside the list lock (a reader still inside
  // one wakes); `gone` is destroyed here unless another export still holds
  // the device.
  gone->close();
}

std::shared_ptr<CDevice> CDeviceList::find(uint32_t deviceId) const {
  plat::Lock guard(lock_);
  for (const auto& d : devices_) {
    if (d->id() == deviceId) return d;
  }
  return nullptr;
}

bool CDeviceList::j1699() const {
  plat::Lock guard(lock_);
  return j1699_;
}

void CDeviceList::setJ1699(bool on) {
  plat::Lock guard(lock_);
  j1699_ = on;
}
