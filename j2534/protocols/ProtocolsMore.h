// The K-line, J1850, SCI and single-wire CAN protocol classes the channel
// factory creates, one family per header.
#pragma once

#include "j1850/J1850.h"
#include "kline/KLineChannels.h"
#include "sci/Sci.h"
#include "swcan/SwCan.h"
