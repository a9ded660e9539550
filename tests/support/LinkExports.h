// The exports of a data link layer library (linkusb.so, linkserial.so,
// linknet.so), resolved by name as the J2534 library resolves them. An
// export a library lacks stays null.
#pragma once

#include <cstdint>

#include "link/HwSwInfo.h"
#include "platform/library.h"
#include "support/TempDir.h"

namespace testenv {

struct LinkExports {
  using InitFn = int (*)(uint32_t*, const char*, const char*, uint32_t);
  using DeinitFn = int (*)(uint32_t);
  using WriteFn = uint32_t (*)(uint32_t, const uint8_t*, uint32_t);
  using ReadFn = uint32_t (*)(uint32_t, uint8_t*, uint32_t);
  using U32Fn = uint32_t (*)(uint32_t);
  using IntFn = int (*)(uint32_t);
  using BlockFn = void (*)(uint32_t, uint32_t);
  using FwFn = int (*)(uint32_t, const char*, char*);
  using InfoFn = void (*)(uint32_t, HwSwInfo*);
  using FindFn = uint32_t (*)(const char*, const char*);
  using BalloonFn = int (*)(uint32_t, const char*, const char*, uint32_t);
  using WithdrawFn = void (*)(uint32_t);

  InitFn Init = nullptr;
  DeinitFn Deinit = nullptr;
  WriteFn Write = nullptr;
  ReadFn Read = nullptr;
  U32Fn GetEvent = nullptr;
  U32Fn GetOccupiedTxBuffer = nullptr;
  IntFn GetRxStatus = nullptr;
  U32Fn GetTxBufferDataSize = nullptr;
  BlockFn SetSerialBlocksize = nullptr;
  FwFn GetFirmwareFileVersion = nullptr;
  InfoFn GetHwSwInfo = nullptr;
  FindFn FindDevice = nullptr;
  BalloonFn ShowBalloon = nullptr;
  WithdrawFn WithdrawTx = nullptr;  // serial only
  U32Fn GetInputHandle = nullptr;   // network only
  IntFn IsConnectionLost = nullptr;

  // Resolves every export from lib (which must stay loaded while they are used).
  void resolveFrom(const plat::Library& lib) {
    Init = lib.function<InitFn>("Init");
    Deinit = lib.function<DeinitFn>("Deinit");
    Write = lib.function<WriteFn>("Write");
    Read = lib.function<ReadFn>("Read");
    GetEvent = lib.function<U32Fn>("GetEvent");
    GetOccupiedTxBuffer = lib.function<U32Fn>("GetOccupiedTxBuffer");
    GetRxStatus = lib.function<IntFn>("GetRxStatus");
    GetTxBufferDataSize = lib.function<U32Fn>("GetTxBufferDataSize");
    SetSerialBlocksize = lib.function<BlockFn>("SetSerialBlocksize");
    GetFirmwareFileVersion = lib.function<FwFn>("GetFirmwareFileVersion");
    GetHwSwInfo = lib.function<InfoFn>("GetHwSwInfo");
    FindDevice = lib.function<FindFn>("FindDevice");
    WithdrawTx = lib.function<WithdrawFn>("WithdrawTx");
    ShowBalloon = lib.function<BalloonFn>("ShowBalloon");
    GetInputHandle = lib.function<U32Fn>("GetInputHandle");
    IsConnectionLost = lib.function<IntFn>("IsConnectionLost");
  }

  // The exports every link library has.
  bool hasCore() const {
    return Init && Deinit && Write && Read && GetEvent && GetFirmwareFileVersion && GetHwSwInfo;
  }
};

// Writes out what the process's trace sink has queued (the sink writes on a
// thread of its own). Loads the sink only to find it: it is already in the
// process with the library under test.
inline void flushTraceSink() {
  plat::Library sink = plat::Library::load(libraryPath("libtracesink.so"));
  // CTraceSink::Flush() called on GTRACE.
  auto flush = sink.function<void (*)(void*)>("_ZN10CTraceSink5FlushEv");
  void* g = sink.symbol("GTRACE");
  if (flush != nullptr && g != nullptr) flush(g);
}

}  // namespace testenv
