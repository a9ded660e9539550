// The data link layer export set, shared by linkusb, linkserial and linknet.
// C linkage, default visibility. Buffers passed in stay the caller's; the
// event handle returned by GetEvent stays the library's (auto-reset).
//
// Init creates a connection and writes its identifier first (valid even when
// the start fails), then starts the box; result 0 or a negative code (see
// ErrorCodes.h). Every other export given an unknown identifier does nothing
// and returns 0 (GetHwSwInfo writes 62 zero bytes).
#pragma once

#include <cstdint>

#include "link/HwSwInfo.h"

#define LINK_API extern "C" __attribute__((visibility("default")))

LINK_API int Init(uint32_t* pId, const char* keyPath, const char* selector, uint32_t mode);
LINK_API int Deinit(uint32_t id);
LINK_API uint32_t Write(uint32_t id, const uint8_t* frame, uint32_t length);
LINK_API uint32_t Read(uint32_t id, uint8_t* buffer, uint32_t size);
LINK_API uint32_t GetEvent(uint32_t id);
LINK_API uint32_t GetOccupiedTxBuffer(uint32_t id);
LINK_API int GetRxStatus(uint32_t id);
// Additions to the contract, looked up optionally by the J2534 library: 1
// once the connection knows its box is gone; the text of what made Init fail.
LINK_API int IsConnectionLost(uint32_t id);
LINK_API int GetErrorText(uint32_t id, char* buffer, uint32_t size);
// Optional, for a consumer that waits for input on its own thread: a handle
// that a wait sees as set for as long as Read has input to give or the
// connection has ended (a level, never consumed by the wait: see
// plat::Event::borrow with Reset::Manual). The library then needs no reader
// thread, and input reaches the consumer with one thread switch fewer. A
// connection serves one kind of wait: once GetEvent or GetInputHandle has
// handed out its handle, the other returns 0. 0 for an unknown identifier.
LINK_API uint32_t GetInputHandle(uint32_t id);
LINK_API void SetSerialBlocksize(uint32_t id, uint32_t size);
LINK_API int GetFirmwareFileVersion(uint32_t id, const char* keyPath, char* buffer);
LINK_API void GetHwSwInfo(uint32_t id, HwSwInfo* info);
