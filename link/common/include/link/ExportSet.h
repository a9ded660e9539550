// The part of the export set that every data link layer library defines the
// same way. A library's exports.cpp includes this header, then writes
//
//   LINK_DEFINE_CORE_EXPORTS(linkserial::CSerialComm)
//
// which defines the library object (made on first use, destroyed when the
// library is unloaded, which stops every connection still open; it is
// destroyed by the library's destructor function rather than as a static
// object, because at process exit that runs only after every exit handler:
// an application's own exit clean-up, such as the J2534 library closing the
// devices still open, finds the connections still working), the helper
// linkExports::guarded() and the exports Init, Deinit, Write, Read, GetEvent,
// GetFirmwareFileVersion, IsConnectionLost, GetErrorText and GetHwSwInfo. The exports that differ between
// libraries (GetOccupiedTxBuffer, GetRxStatus, SetSerialBlocksize and the
// library's own ones) follow in the library's file, using guarded().
//
// guarded(failure, work) runs work(library) and turns every exception, even
// one from making the library object, into the export's failure value, so
// nothing ever crosses the C boundary.
#pragma once

#include <memory>
#include <mutex>

#include "link/ErrorCodes.h"
#include "link/LinkLibrary.h"
#include "link/exports.h"

#define LINK_DEFINE_CORE_EXPORTS(CommType)                                                       \
  namespace linkExports {                                                                       \
  inline linklayer::LinkLibrary* instance = nullptr;                                            \
  inline std::once_flag made;                                                                   \
  inline linklayer::LinkLibrary& library() {                                                    \
    std::call_once(made, [] {                                                                   \
      instance = new linklayer::LinkLibrary([] { return std::make_unique<CommType>(); });       \
    });                                                                                         \
    return *instance;                                                                           \
  }                                                                                             \
  __attribute__((destructor)) inline void destroyLibrary() {                                    \
    delete instance;                                                                            \
    instance = nullptr;                                                                         \
  }                                                                                             \
  template <class R, class F>                                                                   \
  R guarded(R failure, F work) {                                                                \
    try {                                                                                       \
      return work(library());                                                                   \
    } catch (...) {                                                                             \
      return failure;                                                                           \
    }                                                                                           \
  }                                                                                             \
  }                                                                                             \
  LINK_API int Init(uint32_t* pId, const char* keyPath, const char* selector, uint32_t mode) {  \
    return linkExports::guarded(linklayer::code::kNoMemory,                                     \
                                [&](auto& l) { return l.Init(pId, keyPath, selector, mode); }); \
  }                                                                                             \
  LINK_API int Deinit(uint32_t id) {                                                            \
    return linkExports::guarded(0, [&](auto& l) { return l.Deinit(id); });                      \
  }                                                                                             \
  LINK_API uint32_t Write(uint32_t id, const uint8_t* frame, uint32_t length) {                 \
    return linkExports::guarded(0u, [&](auto& l) { return l.Write(id, frame, length); });       \
  }                                                                                             \
  LINK_API uint32_t Read(uint32_t id, uint8_t* buffer, uint32_t size) {                         \
    return linkExports::guarded(0u, [&](auto& l) { return l.Read(id, buffer, size); });         \
  }                                                                                             \
  LINK_API uint32_t GetEvent(uint32_t id) {                                                     \
    return linkExports::guarded(0u, [&](auto& l) { return l.GetEvent(id); });                  \
  }                                                                                             \
  LINK_API int GetFirmwareFileVersion(uint32_t id, const char* keyPath, char* buffer) {         \
    return linkExports::guarded(                                                                \
        0, [&](auto& l) { return l.GetFirmwareFileVersion(id, keyPath, buffer); });             \
  }                                                                                             \
  LINK_API int IsConnectionLost(uint32_t id) {                                                  \
    return linkExports::guarded(0, [&](auto& l) { return l.IsConnectionLost(id); });            \
  }                                                                                             \
  LINK_API int GetErrorText(uint32_t id, char* buffer, uint32_t size) {                         \
    return linkExports::guarded(0, [&](auto& l) { return l.GetErrorText(id, buffer, size); });  \
  }                                                                                             \
  LINK_API void GetHwSwInfo(uint32_t id, HwSwInfo* info) {                                      \
    linkExports::guarded(0, [&](auto& l) {                                                      \
      l.GetHwSwInfo(id, info);                                                                  \
      return 0;                                                                                 \
    });                                                                                         \
  }
