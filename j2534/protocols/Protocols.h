// Every protocol class the channel factory creates, one family per header.
#pragma once

#include "can/CanChannels.h"
#include "iso15765/Iso15765.h"
