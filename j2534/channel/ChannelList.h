// CChannel and CChannelList: the channels of one device. The list creates a
// channel's protocol object through the factory table, starts it in the
// device, hands out channel numbers (1 upwards, the lowest free one, below
// the placeholder number 0x8000), finds channels by number and by hardware
// handle, and deletes them.
//
// Locks: the list lock guards the list itself and is held only briefly, so
// the receive thread's routing never waits for a command to the box. A
// second lock serialises creation and deletion, so two connects of an
// exclusive protocol cannot both pass the check while the first starts.
// Channels are shared: a caller that found one keeps it alive until it lets
// go, even if another thread deletes it meanwhile; its protocol object (whose
// destruction stops the protocol in the box) goes with the last owner.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "j2534.h"

class CDevice;
class CPBase;

class CChannel {
 public:
  CChannel(uint32_t number, std::unique_ptr<CPBase> protocol);
  ~CChannel();
  CChannel(const CChannel&) = delete;
  CChannel& operator=(const CChannel&) = delete;

  uint32_t number() const { return number_; }
  CPBase& protocol() const { return *protocol_; }

 private:
  uint32_t number_;
  std::unique_ptr<CPBase> protocol_;
};

class CChannelList {
 public:
  static constexpr uint32_t kMaxNumber = 0x7FFF;

  CChannelList() = default;
  ~CChannelList();  // destroy()
  CChannelList(const CChannelList&) = delete;
  CChannelList& operator=(const CChannelList&) = delete;

  // Creates, attaches and starts the protocol object and returns the new
  // channel number. Blocks for the start command. Throws CErrorException
  // (ERR_INVALID_PROTOCOL_ID, ERR_CHANNEL_IN_USE, ERR_NOT_SUPPORTED,
  // ERR_PIN_INVALID, ERR_DEVICE_IN_USE, ERR_FAILED); the list is unchanged
  // after a failure.
  uint32_t create(CDevice& device, uint32_t protocolId, uint32_t flags);
  // Removes the channel; throws ERR_FAILED when there is none of that number.
  void deleteChannel(uint32_t number);
  // The channel with this number, or nullptr.
  std::shared_ptr<CChannel> find(uint32_t number) const;
  bool exists(uint32_t number) const { return find(number) != nullptr; }
  // Receive thread: delivers a routed record to the first channel whose
  // hardware handle is `handle` (under the list lock); false when none has it.
  bool route(uint8_t handle, uint8_t type, const PASSTHRU_MSG& rec, uint32_t secondTimestampUs);
  // Deletes every channel (their protocols stop in the box, their readers
  // wake).
  void destroy();
  // Wakes the readers, commands and writes of every channel (the box was lost).
  void wakeWaiters();

 private:
  uint32_t countProtocol(uint32_t protocolId) const;  // list lock held
  CPBase* findByHandle(uint8_t handle) const;         // list lock held
  // Links the channel under the lowest free number; list lock held.
  uint32_t insert(std::unique_ptr<CPBase> protocol);

  mutable std::mutex lock_;
  std::mutex createLock_;
  std::vector<std::shared_ptr<CChannel>> channels_;  // sorted by number
};
