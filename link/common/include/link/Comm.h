// CComm: one connection of a link library, from Init to Deinit. Concrete
// links derive from it and implement the start, the stop and the byte pipe;
// the export frame (LinkLibrary.h) does the identifier lookup, the catching
// and the tracing around these calls.
//
// Contract for derived classes:
//  - StartCommunication may block (it opens the device and starts the box)
//    and reports failure by raising linklayer::CErrorException; anything else it
//    throws becomes a generic failure code at the export.
//  - StopCommunication must be safe to call more than once and after a
//    failed start; the destructor of a derived class calls it.
//  - The other members never throw (they are called from noexcept exports,
//    which catch anyway) and report failure by their result.
#pragma once

#include <cstdint>
#include <string>

#include "link/HwSwInfo.h"

namespace linklayer {

class CComm {
 public:
  CComm() = default;
  virtual ~CComm() = default;
  CComm(const CComm&) = delete;
  CComm& operator=(const CComm&) = delete;

  // keyPath: the device key below HKEY_LOCAL_MACHINE; selector and mode as
  // the link defines them. Either text may be nullptr.
  virtual void StartCommunication(const char* keyPath, const char* selector, uint32_t mode) = 0;
  virtual void StopCommunication() = 0;

  // One complete command frame; returns the bytes accepted, 0 on failure.
  virtual uint32_t Write(const uint8_t* frame, uint32_t length) = 0;
  // Up to size input bytes into buffer; 0 when none or on failure.
  virtual uint32_t Read(uint8_t* buffer, uint32_t size) = 0;
  // The auto-reset data event (owned by the connection), 0 if none.
  virtual uint32_t GetEvent() = 0;
  // The input handle (see exports.h, GetInputHandle), 0 if the link has none.
  virtual uint32_t GetInputHandle() { return 0; }

  virtual uint32_t GetOccupiedTxBuffer() { return 0; }
  virtual int GetRxStatus() { return 0; }
  virtual uint32_t GetTxBufferDataSize() { return 0; }
  virtual void SetSerialBlocksize(uint32_t /*size*/) {}
  // Drops the frames written but not yet handed to the box (links that queue
  // frames; the others hand each frame over within Write).
  virtual void WithdrawTx() {}
  // Writes the firmware file's version text (at most 79 characters and a
  // terminating zero) into buffer; 1 when the file could be opened, else 0.
  virtual int GetFirmwareFileVersion(const char* keyPath, char* buffer) = 0;

  // True once the connection knows its box is gone for good (the network
  // peer closed, the USB device was removed). Called from any thread.
  virtual bool IsLost() const { return false; }
  // What made the start fail, for the J2534 library's error text.
  const std::string& failure() const { return failure_; }
  void setFailure(std::string text) { failure_ = std::move(text); }

  // The identification record filled during the start.
  const HwSwInfo& hwSwInfo() const { return hwSwInfo_; }
  // Traces the record after GetHwSwInfo copied it out; the serial library
  // overrides it for its own serial number format.
  virtual void TraceHwSwInfo() const;

 protected:
  HwSwInfo hwSwInfo_{};

 private:
  std::string failure_;  // written once, by Init, before anyone asks
};

}  // namespace linklayer
