#include "transport/FrameParser.h"

#include <algorithm>
#include <cstring>

#include "transport/CommandFrame.h"
#include "platform/time.h"

namespace {

constexpr uint8_t kVehicleMessage = CMD_RECEIVE;

// How the payload of a vehicle message is laid out, by its length N.
struct VehicleLayout {
  bool status;      // N >= 2
  bool timestamp;   // N >= 10
  bool second;      // N >= 6
  uint32_t header;  // bytes before the message bytes
};

VehicleLayout vehicleLayout(uint32_t n) {
  VehicleLayout l{n >= 2, n >= 10, n >= 6, 0};
  l.header = (l.status ? 1u : 0u) + (l.timestamp ? 4u : 0u) + (l.second ? 4u : 0u);
  return l;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Timestamps of the box count in units of 100 us.
uint32_t toMicroseconds(uint32_t ticks) { return ticks * 100u; }

}  // namespace

struct CFrameParser::Buffers {
  uint8_t input[kInputSize];
  uint32_t inputLen = 0;
  uint32_t inputPos = 0;  // byte mode: next byte of input to hand out
  uint8_t assembly[kAssemblySize];
  uint32_t assemblyLen = 0;
  bool lastReadFull = false;  // the link may hold more than one read took
  bool stalled = false;       // a frame start waits for the rest of its frame
  uint32_t stallSinceMs = 0;
};

CFrameParser::CFrameParser(Mode mode) : mode_(mode), buf_(std::make_unique<Buffers>()) {}
CFrameParser::~CFrameParser() = default;

void CFrameParser::reset() {
  buf_->inputLen = buf_->inputPos = buf_->assemblyLen = 0;
  buf_->lastReadFull = buf_->stalled = false;
  byteModeActive_ = false;
}

bool CFrameParser::parseOne(ILinkReader& reader, PASSTHRU_MSG& rec, uint8_t& type,
                            uint32_t& secondTimestampUs) {
  const bool ok = mode_ == Mode::Byte ? parseByteMode(reader, rec) : parseBlockMode(reader, rec);
  if (ok) {
    type = lastType_;
    secondTimestampUs = secondTimestampUs_;
  }
  return ok;
}

bool CFrameParser::hasPending() const {
  if (mode_ == Mode::Byte) return byteModeActive_ || buf_->inputPos < buf_->inputLen;
  const Buffers& b = *buf_;
  return (b.inputLen > 0 && b.assemblyLen < kAssemblySize) || b.lastReadFull ||
         assemblyCanProgress();
}

uint32_t CFrameParser::takeBuffered(ILinkReader& reader, uint8_t* dst, uint32_t n) {
  Buffers& b = *buf_;
  if (b.inputPos == b.inputLen) {
    // One link read of a whole block, handed out field by field: the link's
    // locks are taken once per block, not once per field.
    b.inputLen = std::min<uint32_t>(reader.read(b.input, kInputSize), kInputSize);
    b.inputPos = 0;
  }
  const uint32_t take = std::min(n, b.inputLen - b.inputPos);
  std::memcpy(dst, b.input + b.inputPos, take);
  b.inputPos += take;
  return take;
}

bool CFrameParser::guardedRead(ILinkReader& reader, uint8_t* dst, uint32_t n, uint32_t waitMs) {
  uint32_t got = 0;
  while (got < n) {
    const uint32_t took = takeBuffered(reader, dst + got, n - got);
    got += took;
    // Short because the read-ahead ran dry: the next turn reads the link.
    // Only a link with nothing either is waited for.
    if (got < n && took == 0 && !reader.waitMore(waitMs)) return false;
  }
  return true;
}

bool CFrameParser::parseByteMode(ILinkReader& reader, PASSTHRU_MSG& rec) {
  uint8_t b = 0;
  // Skip to the start marker; garbage goes one byte at a time, and running
  // out of input simply ends the turn.
  if (!guardedRead(reader, &b, 1, 0)) {
    byteModeActive_ = false;
    return false;
  }
  byteModeActive_ = true;
  while (b != frame::kStart) {
    if (takeBuffered(reader, &b, 1) != 1) {
      byteModeActive_ = false;
      return false;
    }
  }

  uint8_t head[4];  // handle, N (2), type
  if (!guardedRead(reader, head, sizeof head, kByteWaitMs)) return false;
  const uint8_t handle = head[0];
  const uint32_t n = static_cast<uint32_t>(head[1]) | static_cast<uint32_t>(head[2]) << 8;
  const uint8_t type = head[3];

  uint32_t rest = n;
  uint8_t status = 0;
  uint8_t stamp[4] = {};
  uint8_t second[4] = {};
  VehicleLayout layout{false, false, false, 0};
  if (type == kVehicleMessage) {
    layout = vehicleLayout(n);
    if (layout.status && !guardedRead(reader, &status, 1, kByteWaitMs)) return false;
    if (layout.timestamp && !guardedRead(reader, stamp, 4, kByteWaitMs)) return false;
    if (layout.second && !guardedRead(reader, second, 4, kByteWaitMs)) return false;
    rest -= layout.header;
  }

  // The payload goes straight into the record; bytes beyond 4128 are read and dropped.
  const uint32_t kept = std::min<uint32_t>(rest, PASSTHRU_MSG_DATA_SIZE);
  if (!guardedRead(reader, rec.Data, kept, kByteWaitMs)) return false;
  for (uint32_t left = rest - kept; left > 0;) {
    uint8_t sink[256];
    const uint32_t chunk = std::min<uint32_t>(left, sizeof sink);
    if (!guardedRead(reader, sink, chunk, kByteWaitMs)) return false;
    left -= chunk;
  }
  uint8_t end = 0;
  if (!guardedRead(reader, &end, 1, kByteWaitMs) || end != frame::kEnd) return false;

  // Whole frame: only now do the header fields reach the record.
  rec.ProtocolID = handle;
  rec.RxStatus = 0;
  rec.TxFlags = layout.status ? status : type;
  if (layout.timestamp) rec.Timestamp = toMicroseconds(le32(stamp));
  if (layout.second) secondTimestampUs_ = toMicroseconds(le32(second));
  rec.DataSize = kept;
  rec.ExtraDataIndex = 0;
  lastType_ = type;
  return true;
}

bool CFrameParser::assemblyCanProgress() const {
  const Buffers& b = *buf_;
  if (b.assemblyLen == 0) return false;
  if (b.assembly[0] != frame::kStart) return true;  // resync byte
  if (b.assemblyLen < frame::kHeaderSize) return false;
  const uint32_t n = b.assembly[2] | static_cast<uint32_t>(b.assembly[3]) << 8;
  const uint32_t total = n + frame::kOverhead;
  return total > kAssemblySize || b.assemblyLen >= total;
}

void CFrameParser::dropFront(uint32_t n) {
  Buffers& b = *buf_;
  std::memmove(b.assembly, b.assembly + n, b.assemblyLen - n);
  b.assemblyLen -= n;
  b.stalled = false;
}

bool CFrameParser::parseBlockMode(ILinkReader& reader, PASSTHRU_MSG& rec) {
  Buffers& b = *buf_;
  // The link is read only when the held bytes cannot make progress on their
  // own, so a block of many frames costs one link read, not one per frame.
  if (b.inputLen == 0 && !assemblyCanProgress()) {
    b.inputLen = std::min<uint32_t>(reader.read(b.input, kInputSize), kInputSize);
    b.lastReadFull = b.inputLen == kInputSize;
  }
  // Move as much input as the assembly buffer takes; the rest waits for a
  // later turn. (Moving only whole reads could strand a long frame that
  // needs the last bytes of the assembly buffer.)
  const uint32_t move = std::min(b.inputLen, kAssemblySize - b.assemblyLen);
  if (move > 0) {
    std::memcpy(b.assembly + b.assemblyLen, b.input, move);
    b.assemblyLen += move;
    b.inputLen -= move;
    std::memmove(b.input, b.input + move, b.inputLen);
  }
  if (b.assemblyLen == 0) return false;

  if (b.assembly[0] == frame::kStart) {
    if (b.assemblyLen >= frame::kHeaderSize) {
      const uint32_t n = b.assembly[2] | static_cast<uint32_t>(b.assembly[3]) << 8;
      const uint32_t total = n + frame::kOverhead;
      if (total <= kAssemblySize && b.assemblyLen >= total) {
        if (b.assembly[total - 1] == frame::kEnd) {
          const uint8_t handle = b.assembly[1];
          const uint8_t type = b.assembly[4];
          const uint8_t* payload = b.assembly + frame::kHeaderSize;
          rec.ProtocolID = handle;
          rec.RxStatus = 0;
          rec.TxFlags = type;
          rec.ExtraDataIndex = 0;
          uint32_t header = 0;
          if (type == kVehicleMessage) {
            const VehicleLayout l = vehicleLayout(n);
            const uint8_t* p = payload;
            if (l.status) rec.TxFlags = *p++;
            if (l.timestamp) {
              rec.Timestamp = toMicroseconds(le32(p));
              p += 4;
            }
            if (l.second) secondTimestampUs_ = toMicroseconds(le32(p));
            header = l.header;
          }
          rec.DataSize = std::min<uint32_t>(n - header, PASSTHRU_MSG_DATA_SIZE);
          std::memcpy(rec.Data, payload + header, rec.DataSize);
          lastType_ = type;
          dropFront(total);
          return true;
        }
      } else if (total <= kAssemblySize) {
        // A frame start whose frame is still arriving: wait for more input,
        // unless it has not completed for too long.
        if (!b.stalled) {
          b.stalled = true;
          b.stallSinceMs = plat::tickMs();
          return false;
        }
        if (plat::tickMs() - b.stallSinceMs < kStallMs) return false;
      }
    } else {
      return false;  // not even the length yet
    }
  }
  dropFront(1);  // resynchronise
  return false;
}
