// CChannelList: the channels of one device. This is the seam the channel
// layer fills in: for now a device has no channels, so every lookup fails and
// no received record finds a channel.
#pragma once

#include <cstdint>

#include "j2534.h"

class CChannel;  // a protocol channel

class CChannelList {
 public:
  // The channel with this number, or nullptr.
  CChannel* find(uint32_t number) const;
  // Creates a channel for the protocol and returns its number. Throws
  // CErrorException; until protocol channels exist every protocol is refused
  // with ERR_NOT_SUPPORTED.
  uint32_t create(uint32_t protocolId, uint32_t flags);
  // Delivers a record routed by the receive thread to the channel with this
  // hardware handle; false when no channel has it.
  bool route(uint8_t handle, uint8_t type, const PASSTHRU_MSG& rec, uint32_t secondTimestampUs);
};
