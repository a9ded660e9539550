/*
 * Puts connection objects behind calls that take a numeric id, none of which lets an exception
 * reach the caller. Init gets a connection from the factory, enters it in the list and starts it;
 * Deinit stops it and takes it off again. The calls in between look the id up in the same list and
 * forward to the connection found. Where the lookup finds nothing, they answer 0 or do nothing, so
 * a caller cannot tell a stale id from an idle connection by the result alone.
 */
#include "link/LinkLibrary.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "link/ErrorCodes.h"
#include "link/ErrorException.h"
#include "link/Trace.h"

namespace linklayer {

LinkLibrary::LinkLibrary(Factory makeConnection) : make_(std::move(makeConnection)) {}

// The id is written before the connection is started, and the entry stays in the list when the
// start fails. The caller can therefore still pass the id to GetErrorText, and the entry stays
// until Deinit removes it. When no connection could be made, *pId is left untouched.
int LinkLibrary::Init(uint32_t* pId, const char* keyPath, const char* selector,
                      uint32_t mode) noexcept {
  // Declared outside the try so that the handler at the end can still reach the object and store
  // the failure in it.
  std::shared_ptr<CComm> connection;
  try {
    if (pId == nullptr) {
      // Nowhere to hand out an identifier: make no connection at all.
      LINK_THROW(code::kNoMemory, "Init() --> invalid argument", "pId == NULL");
    }
    try {
      connection = std::shared_ptr<CComm>(make_());
      // An empty pointer from the factory takes the same path as a real memory shortage:
      // kNoMemory, with nothing added to the list.
      if (!connection) throw std::bad_alloc();
      *pId = list_.add(connection);
    } catch (const std::bad_alloc&) {
      LINK_THROW(code::kNoMemory, "Object instantiation failed!",
                 "Global CComm object couldn't be initiated!");
    }
    try {
      connection->StartCommunication(keyPath, selector, mode);
    } catch (const CErrorException&) {
      // This error already has its own code and detail; without the rethrow, a later clause would
      // replace its code with kOpenDevice.
      throw;
    } catch (const std::bad_alloc&) {
      LINK_THROW(code::kNoMemory, "StartCommunication()", "out of memory");
    } catch (const std::exception& e) {
      LINK_THROW(code::kOpenDevice, "StartCommunication()", e.what());
    } catch (...) {
      LINK_THROW(code::kOpenDevice, "StartCommunication()", "unexpected failure");
    }
    return code::kOk;
  } catch (const CErrorException& e) {
    traceInitFailure(e);
    // The pointer is still empty when pId was null or the factory failed; then only the trace and
    // the returned code tell of the error. An empty detail is replaced by the place of the error,
    // so that GetErrorText has something to show.
    if (connection) connection->setFailure(e.detail().empty() ? e.where() : e.detail());
    return e.code();
  } catch (...) {
    // Only reachable when raising the error itself ran out of memory.
    return code::kNoMemory;
  }
}

// Returns 1 when the id was in the list and 0 when it was not, so a second call with the same id
// gives 0.
int LinkLibrary::Deinit(uint32_t id) noexcept {
  try {
    auto connection = list_.find(id);
    if (!connection) return 0;
    connection->StopCommunication();
    list_.remove(id);
    return 1;
  } catch (...) {
    // StopCommunication does not throw; the removal cannot fail.
    list_.remove(id);
    return 1;
  }
}

uint32_t LinkLibrary::Write(uint32_t id, const uint8_t* frame, uint32_t length) noexcept {
  try {
    auto connection = list_.find(id);
    if (!connection || frame == nullptr) return 0;
    // Only a null frame is refused here; a length of 0 is passed on for the connection to judge.
    return connection->Write(frame, length);
  } catch (...) {
    return 0;
  }
}

uint32_t LinkLibrary::Read(uint32_t id, uint8_t* buffer, uint32_t size) noexcept {
  try {
    auto connection = list_.find(id);
    if (!connection || buffer == nullptr) return 0;
    return connection->Read(buffer, size);
  } catch (...) {
    return 0;
  }
}

uint32_t LinkLibrary::GetEvent(uint32_t id) noexcept {
  try {
    auto connection = list_.find(id);
    return connection ? connection->GetEvent() : 0;
  } catch (...) {
    return 0;
  }
}

uint32_t LinkLibrary::GetInputHandle(uint32_t id) noexcept {
  try {
    auto connection = list_.find(id);
    return connection ? connection->GetInputHandle() : 0;
  } catch (...) {
    return 0;
  }
}

uint32_t LinkLibrary::GetOccupiedTxBuffer(uint32_t id) noexcept {
  try {
    auto connection = list_.find(id);
    return connection ? connection->GetOccupiedTxBuffer() : 0;
  } catch (...) {
    return 0;
  }
}

int LinkLibrary::IsConnectionLost(uint32_t id) noexcept {
  try {
    auto connection = list_.find(id);
    // The && binds tighter than the ?:, so an unknown id reads as 0, "not lost".
    return connection && connection->IsLost() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int LinkLibrary::GetErrorText(uint32_t id, char* buffer, uint32_t size) noexcept {
  try {
    auto connection = list_.find(id);
    if (!connection || buffer == nullptr || size == 0) return 0;
    const std::string& text = connection->failure();
    // One byte is kept for the terminator: with size 8 and a text of 20 characters, 7 are copied
    // and the zero goes to index 7. The test for size 0 above keeps size - 1 from wrapping.
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    // An empty text, or a size of 1 that has room for the terminator only, gives 0 although the
    // buffer now holds an empty string.
    return n > 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int LinkLibrary::GetRxStatus(uint32_t id) noexcept {
  try {
    auto connection = list_.find(id);
    return connection ? connection->GetRxStatus() : 0;
  } catch (...) {
    return 0;
  }
}

uint32_t LinkLibrary::GetTxBufferDataSize(uint32_t id) noexcept {
  try {
    auto connection = list_.find(id);
    return connection ? connection->GetTxBufferDataSize() : 0;
  } catch (...) {
    return 0;
  }
}

void LinkLibrary::SetSerialBlocksize(uint32_t id, uint32_t size) noexcept {
  try {
    if (auto connection = list_.find(id)) connection->SetSerialBlocksize(size);
  } catch (...) {
  }
}

void LinkLibrary::WithdrawTx(uint32_t id) noexcept {
  try {
    if (auto connection = list_.find(id)) connection->WithdrawTx();
  } catch (...) {
  }
}

int LinkLibrary::GetFirmwareFileVersion(uint32_t id, const char* keyPath, char* buffer) noexcept {
  try {
    auto connection = list_.find(id);
    if (!connection || buffer == nullptr) return 0;
    // No buffer size is passed along. CNetComm writes up to 79 characters and a zero, so it needs
    // 80 bytes, and it can return 1 with the buffer untouched when the file yields no version.
    return connection->GetFirmwareFileVersion(keyPath, buffer);
  } catch (...) {
    return 0;
  }
}

void LinkLibrary::GetHwSwInfo(uint32_t id, HwSwInfo* info) noexcept {
  if (info == nullptr) return;
  try {
    auto connection = list_.find(id);
    if (!connection) {
      std::memset(info, 0, sizeof *info);
      return;
    }
    // Copied byte by byte, so HwSwInfo must stay trivially copyable: a std::string member would
    // break this line and the memset above.
    std::memcpy(info, &connection->hwSwInfo(), sizeof *info);
    // Traced after the copy, so an exception from here still leaves the caller with a filled
    // record.
    connection->TraceHwSwInfo();
  } catch (...) {
  }
}

}  // namespace linklayer
