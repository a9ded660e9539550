/*
 * Turns a connect request into a running, numbered channel and later finds, feeds and closes it.
 * create looks up the factory entry, builds and starts the protocol object, and only then links it
 * into the sorted vector, so lookups never see a half-started channel. Received records go by
 * hardware handle through route to the protocol's deliver. Where both mutexes are needed,
 * createLock_ is taken before lock_; keep that order, or two threads can deadlock.
 */
#include "channel/ChannelList.h"

#include <algorithm>
#include <new>

#include "common/ErrorException.h"
#include "channel/PBase.h"
#include "channel/ProtocolFactory.h"

namespace {

constexpr uint8_t kStartOk = 1;

// What a start result other than 1 means (CreateChannel's table).
[[noreturn]] void refuseStart(uint8_t result, bool pinSwitched) {
  // Results 2 and 3 depend on pinSwitched: result 3 gives ERR_DEVICE_IN_USE when it is true, but
  // leaves the switch and ends in ERR_INVALID_PROTOCOL_ID when it is false.
  switch (result) {
    case 0:
      J2534_THROW(ERR_NOT_SUPPORTED, "", "ERR_NOT_SUPPORTED --> CreateChannel() protocol not supported");
    case 2:
      if (pinSwitched) {
        J2534_THROW(ERR_PIN_INVALID, "", "ERR_PIN_INVALID --> CreateChannel() Pin(s) already in use");
      }
      break;
    case 3:
      if (pinSwitched) {
        J2534_THROW(ERR_DEVICE_IN_USE, "",
                    "ERR_DEVICE_IN_USE --> CreateChannel() Pin(s) already in use");
      }
      break;
    case 4:
      J2534_THROW(ERR_DEVICE_IN_USE, "", "ERR_DEVICE_IN_USE --> CreateChannel() Protocol already in use");
    default:
      J2534_THROW(ERR_NOT_SUPPORTED, "", "ERR_NOT_SUPPORTED --> CreateChannel() unknown Error");
  }
  J2534_THROW(ERR_INVALID_PROTOCOL_ID, "",
              "ERR_INVALID_PROTOCOL_ID --> CreateChannel() some Protocols couldn't work parallel");
}

}  // namespace

CChannel::CChannel(uint32_t number, std::unique_ptr<CPBase> protocol)
    : number_(number), protocol_(std::move(protocol)) {}

// Defined here because the header only forward-declares CPBase, and unique_ptr needs the complete
// type to delete it.
CChannel::~CChannel() = default;

CChannelList::~CChannelList() { destroy(); }

uint32_t CChannelList::countProtocol(uint32_t protocolId) const {
  return static_cast<uint32_t>(
      std::count_if(channels_.begin(), channels_.end(), [&](const std::shared_ptr<CChannel>& c) {
        return c->protocol().protocolId() == protocolId;
      }));
}

uint32_t CChannelList::create(CDevice& device, uint32_t protocolId, uint32_t flags) {
  // Held until create returns, the start included, so the exclusive check below still holds when
  // the channel is inserted.
  std::lock_guard<std::mutex> serial(createLock_);
  const ProtocolEntry* entry = findProtocolEntry(protocolId);
  if (entry == nullptr) {
    J2534_THROW(ERR_INVALID_PROTOCOL_ID, "",
                "ERR_INVALID_PROTOCOL_ID --> CreateChannel() protocol id is not defined");
  }
  if (entry->exclusive) {
    // This guard ends with the block, which leaves lock_ free during the start.
    std::lock_guard<std::mutex> guard(lock_);
    if (countProtocol(protocolId) != 0) J2534_THROW(ERR_CHANNEL_IN_USE, "", entry->inUseText);
  }
  if (entry->create == nullptr) {
    J2534_THROW(ERR_NOT_SUPPORTED, "", "ERR_NOT_SUPPORTED --> CreateChannel() protocol not supported");
  }

  std::unique_ptr<CPBase> protocol;
  try {
    protocol = entry->create();
  } catch (const std::bad_alloc&) {
    J2534_THROW(ERR_FAILED, entry->noMemoryText, "ERR_FAILED --> CreateChannel()");
  }
  protocol->Attach(device);
  protocol->setConnectFlags(flags);
  // Started outside the list lock: the start waits for the box, and the
  // receive thread must keep routing the other channels' traffic meanwhile.
  // A failed protocol is destroyed here, which stops it in the box.
  const uint8_t result = protocol->Start();
  // The throw unwinds through the unique_ptr, so pinSwitched() is read while the protocol still
  // exists.
  if (result != kStartOk) refuseStart(result, protocol->pinSwitched());

  std::lock_guard<std::mutex> guard(lock_);
  return insert(std::move(protocol));
}

uint32_t CChannelList::insert(std::unique_ptr<CPBase> protocol) {
  uint32_t number = 1;
  auto at = channels_.begin();
  // Walks while the stored numbers match 1, 2, 3 and so on, and stops at the first gap. With
  // channels 1, 2 and 4 it ends with number 3 and at pointing to 4; an empty list gives 1.
  for (; at != channels_.end() && (*at)->number() == number; ++at) ++number;
  if (number > kMaxNumber) {
    J2534_THROW(ERR_FAILED, "no channel available.",
                "ERR_FAILED --> CreateChannel() maximum channel numbers reached");
  }
  std::shared_ptr<CChannel> channel;
  try {
    channel = std::make_shared<CChannel>(number, std::move(protocol));
  } catch (const std::bad_alloc&) {
    J2534_THROW(ERR_FAILED, "no memory available for new channel", "ERR_FAILED --> CreateChannel()");
  }
  // Inserting before at keeps the vector sorted, which the gap search relies on. The iterator is
  // still valid because the vector has not changed since the scan.
  channels_.insert(at, std::move(channel));
  return number;
}

void CChannelList::deleteChannel(uint32_t number) {
  // Declared outside the block so that this reference outlives both locks.
  std::shared_ptr<CChannel> gone;
  {
    std::lock_guard<std::mutex> serial(createLock_);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(channels_.begin(), channels_.end(),
                           [&](const std::shared_ptr<CChannel>& c) { return c->number() == number; });
    if (it == channels_.end()) {
      J2534_THROW(ERR_FAILED, "channel not found in channel list",
                  "ERR_FAILED --> DeleteChannel() protocol module not deleted");
    }
    // The move leaves a null pointer in the slot; erasing it under the same lock keeps the loops,
    // which dereference every entry, from meeting it.
    gone = std::move(*it);
    channels_.erase(it);
  }
  // Closed outside the list lock: the protocol stops in the box now and a
  // reader still inside the channel wakes; the object itself goes with its
  // last owner.
  gone->protocol().close();
}

std::shared_ptr<CChannel> CChannelList::find(uint32_t number) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::shared_ptr<CChannel>& c : channels_) {
    if (c->number() == number) return c;
  }
  return nullptr;
}

// The raw pointer carries no ownership and is good only while the caller holds lock_, since
// removal needs that lock.
CPBase* CChannelList::findByHandle(uint8_t handle) const {
  for (const std::shared_ptr<CChannel>& c : channels_) {
    if (c->protocol().Handle() == handle) return &c->protocol();
  }
  return nullptr;
}

bool CChannelList::route(uint8_t handle, uint8_t type, const PASSTHRU_MSG& rec,
                         uint32_t secondTimestampUs) {
  std::lock_guard<std::mutex> guard(lock_);
  CPBase* protocol = findByHandle(handle);
  if (protocol == nullptr) return false;
  // Runs with lock_ held, so deliver must not call back into a list method that locks it:
  // std::mutex is not recursive.
  protocol->deliver(type, rec, secondTimestampUs);
  return true;
}

void CChannelList::destroy() {
  std::vector<std::shared_ptr<CChannel>> gone;
  {
    std::lock_guard<std::mutex> serial(createLock_);
    std::lock_guard<std::mutex> guard(lock_);
    // The swap leaves the list empty, so a repeated call, such as the destructor's after an
    // explicit destroy, finds nothing to close.
    gone.swap(channels_);
  }
  for (const std::shared_ptr<CChannel>& c : gone) c->protocol().close();
}

void CChannelList::wakeWaiters() {
  // Takes lock_ alone, so waking does not wait for a create that is blocked in Start. The channels
  // stay in the list.
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::shared_ptr<CChannel>& c : channels_) c->protocol().wakeWaiters();
}
