// CFrameParser: cuts command frames out of the byte stream of a data link
// layer and parses each into a record with the PASSTHRU_MSG layout.
//
// Byte mode (serial and other stream links) takes each field in turn, with
// exactly its size, from a 4200-byte read-ahead filled by one link read at a
// time; block mode (USB, ETH) takes up to 4200 bytes per link read into an
// input buffer, moves them into a 16384-byte assembly buffer and cuts one
// frame, or drops one byte to resynchronise, per turn. Block mode reads the
// link only when the bytes it holds cannot make a frame.
//
// The record is never cleared: a field that a frame does not carry (the
// Timestamp of a short vehicle message, the second timestamp) keeps the value
// of the previous frame. RxStatus and ExtraDataIndex are always 0 and DataSize
// never exceeds 4128.
//
// Contract: not thread-safe (one receive thread owns it). parseOne() never
// throws; it blocks only inside ILinkReader::waitMore (byte mode, while a
// frame is incomplete). It never reads or writes outside its buffers whatever
// the input.
#pragma once

#include <cstdint>
#include <memory>

#include "j2534.h"

// The parser's view of a link.
class ILinkReader {
 public:
  virtual ~ILinkReader() = default;
  // Delivers up to n bytes into dst without waiting; returns the count, 0 when none.
  virtual uint32_t read(uint8_t* dst, uint32_t n) = 0;
  // Waits up to timeoutMs for more input. Returns false on time-out or when the
  // reader is being stopped (the frame in progress is then dropped).
  virtual bool waitMore(uint32_t timeoutMs) = 0;
};

class CFrameParser {
 public:
  enum class Mode { Byte, Block };

  static constexpr uint32_t kInputSize = 4200;
  static constexpr uint32_t kAssemblySize = 16384;
  // Longest wait for the rest of a frame in byte mode.
  static constexpr uint32_t kByteWaitMs = 400;
  // Block mode: a frame start whose frame has not completed within this time
  // is taken as garbage (one byte dropped when the next input arrives),
  // so a stray 0x01 with a large length cannot hold up the frames behind it.
  static constexpr uint32_t kStallMs = 400;

  explicit CFrameParser(Mode mode);
  ~CFrameParser();
  CFrameParser(const CFrameParser&) = delete;
  CFrameParser& operator=(const CFrameParser&) = delete;

  Mode mode() const { return mode_; }

  // One turn. Returns true when a whole frame was parsed: rec then holds the
  // record (ProtocolID = handle, TxFlags = type, or the status byte of a
  // vehicle message), type the frame's type and secondTimestampUs the second
  // timestamp of a vehicle message (kept from the previous frame when this one
  // carries none). False: nothing complete this turn; rec may then hold parts
  // of a dropped frame and must not be routed.
  bool parseOne(ILinkReader& reader, PASSTHRU_MSG& rec, uint8_t& type, uint32_t& secondTimestampUs);

  // True when another turn may produce something without new input (bytes
  // held in the buffers, or a byte-mode frame just taken that may be followed
  // by more); the receive thread then parses on instead of waiting.
  bool hasPending() const;

  void reset();  // forgets all held bytes

 private:
  bool parseByteMode(ILinkReader& reader, PASSTHRU_MSG& rec);
  bool parseBlockMode(ILinkReader& reader, PASSTHRU_MSG& rec);
  bool guardedRead(ILinkReader& reader, uint8_t* dst, uint32_t n, uint32_t waitMs);
  // Byte mode: up to n bytes from the read-ahead, refilled by one link read
  // when it is empty; 0 when the link has nothing either.
  uint32_t takeBuffered(ILinkReader& reader, uint8_t* dst, uint32_t n);
  bool assemblyCanProgress() const;
  void dropFront(uint32_t n);

  Mode mode_;
  uint32_t secondTimestampUs_ = 0;
  uint8_t lastType_ = 0;
  // Byte mode: the last turn consumed input, so more may be waiting.
  bool byteModeActive_ = false;
  // The read-ahead (byte mode) and the block mode buffers.
  struct Buffers;
  std::unique_ptr<Buffers> buf_;
};

