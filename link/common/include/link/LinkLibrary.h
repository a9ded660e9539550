// LinkLibrary: the export set of a link library over its connection list, so
// each library's exports.cpp only forwards. One object per library, made on
// first use and destroyed when the library is unloaded, which deletes every
// connection still open.
//
// Every member is noexcept and catches everything. Init creates the
// connection, writes its identifier before anything can fail, runs the start
// and returns 0 or the negative code of the failure (traced; the connection
// stays listed until Deinit). Every other member given an unknown identifier
// (0, or one never handed out, or already removed) does nothing, returns 0
// and traces nothing; GetHwSwInfo then writes 62 zero bytes. Init with a
// null pId makes no connection and returns -18 (no connection object).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "link/CommList.h"
#include "link/HwSwInfo.h"

namespace linklayer {

class LinkLibrary {
 public:
  using Factory = std::function<std::unique_ptr<CComm>()>;
  explicit LinkLibrary(Factory makeConnection);
  ~LinkLibrary() = default;

  int Init(uint32_t* pId, const char* keyPath, const char* selector, uint32_t mode) noexcept;
  int Deinit(uint32_t id) noexcept;  // 1, or 0 for an unknown identifier
  uint32_t Write(uint32_t id, const uint8_t* frame, uint32_t length) noexcept;
  uint32_t Read(uint32_t id, uint8_t* buffer, uint32_t size) noexcept;
  uint32_t GetEvent(uint32_t id) noexcept;
  uint32_t GetInputHandle(uint32_t id) noexcept;
  uint32_t GetOccupiedTxBuffer(uint32_t id) noexcept;
  int GetRxStatus(uint32_t id) noexcept;
  // 1 once the connection knows its box is gone, else 0.
  int IsConnectionLost(uint32_t id) noexcept;
  // What made the connection's Init fail (at most size - 1 characters and a
  // terminator); 1 when there was a text, else 0 and nothing written.
  int GetErrorText(uint32_t id, char* buffer, uint32_t size) noexcept;
  uint32_t GetTxBufferDataSize(uint32_t id) noexcept;
  void SetSerialBlocksize(uint32_t id, uint32_t size) noexcept;
  void WithdrawTx(uint32_t id) noexcept;
  int GetFirmwareFileVersion(uint32_t id, const char* keyPath, char* buffer) noexcept;
  void GetHwSwInfo(uint32_t id, HwSwInfo* info) noexcept;

  CCommList& connections() { return list_; }

 private:
  Factory make_;
  CCommList list_;
};

}  // namespace linklayer
