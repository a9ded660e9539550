// The serial block protocol on the wire, without threads or ports: how a
// frame is cut into blocks, how a block is built, and the receiver that
// reassembles the box's blocks (CBlockReceiver).
//
// Block: type, n (payload length 0-255), n payload bytes, checksum (two's
// complement of the 8-bit payload sum). ACK, NAK and BUSY are single bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace linkserial {

// Block types.
enum class BlockType : uint8_t {
  LongFirst = 2,   // first block of a frame that needs several
  LongMiddle = 3,  // middle block of a long frame
  LongLast = 4,    // last block of a long frame (payload delivered with a signal)
  Single = 5,      // a frame that fits one block
  Ack = 6,
  Nak = 7,
  Busy = 8,        // only the box sends it
};

inline constexpr uint8_t kAck = 6;
inline constexpr uint8_t kNak = 7;
inline constexpr uint8_t kBusy = 8;
inline constexpr uint32_t kMaxBlockPayload = 255;  // one length byte

uint8_t blockChecksum(const uint8_t* payload, size_t n);

// Header (type, n), payload and checksum; n must be at most 255.
std::vector<uint8_t> buildBlock(BlockType type, const uint8_t* payload, size_t n);

struct BlockCut {
  BlockType type;
  size_t offset;  // into the frame
  size_t length;
};
// The blocks of a frame of frameLength bytes with blockSize payload bytes
// per block (1..255): one Single block when it fits, else LongFirst,
// LongMiddle..., LongLast (1..blockSize bytes).
std::vector<BlockCut> cutFrame(size_t frameLength, size_t blockSize);

// What the receiver asks of its owner. Called with the owner's lock held
// (the receiver has none of its own).
class BlockReceiverHost {
 public:
  virtual ~BlockReceiverHost() = default;
  virtual void onAck() = 0;
  virtual void onNak() = 0;
  virtual void onBusy() = 0;
  // The box begins a frame (types 2 and 5): bytes of the PC not yet on the
  // line are dropped.
  virtual void onFrameStart() = 0;
  // Appends a good payload to the receive buffer (signal: the frame is
  // complete). Returns false when some bytes had no room.
  virtual bool deliver(const uint8_t* payload, size_t n, bool signal) = 0;
  // Writes ACK or NAK towards the box.
  virtual void answer(uint8_t byte) = 0;
  virtual void traceLine(const char* format, int a = 0, int b = 0) = 0;
  virtual uint32_t nowMs() = 0;
};

// The receive state machine. States are named after what the next byte is:
// the block type, the length, or the payload (with checksum) of a type.
class CBlockReceiver {
 public:
  enum class State : uint8_t {
    ExpectType = 0,
    ExpectLength = 1,
    PayloadLongFirst = 2,
    PayloadLongMiddle = 3,
    PayloadLongLast = 4,
    PayloadSingle = 5,
  };

  explicit CBlockReceiver(BlockReceiverHost& host) : host_(host) {}

  // Bytes read from the port (at most nextReadLength() for a payload; a
  // shorter payload read is judged as it came). Count 0 changes nothing.
  void process(const uint8_t* data, size_t count);
  // A silence or a failed read: a half-received block is forgotten.
  void reset();

  State state() const { return state_; }
  size_t nextReadLength() const { return nextRead_; }
  bool receiveInProgress() const { return inProgress_; }

 private:
  void payload(const uint8_t* data, size_t count);
  bool sumIsZero(const uint8_t* data, size_t count) const;

  BlockReceiverHost& host_;
  State state_ = State::ExpectType;
  uint8_t pendingType_ = 0;
  size_t nextRead_ = 1;
  bool inProgress_ = false;
  size_t longBytes_ = 0;
  uint32_t longStartMs_ = 0;
};

}  // namespace linkserial
