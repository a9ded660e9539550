/*
 * Answers for a device without channels: lookups find nothing, and create throws instead of
 * returning a number.
 */
#include "ChannelList.h"

#include "ErrorException.h"

CChannel* CChannelList::find(uint32_t) const { return nullptr; }

bool CChannelList::route(uint8_t, uint8_t, const PASSTHRU_MSG&, uint32_t) { return false; }

uint32_t CChannelList::create(uint32_t, uint32_t) {
  J2534_THROW(ERR_NOT_SUPPORTED, "protocol not supported", "CChannelList::create()");
}
