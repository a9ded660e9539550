/*
 * Splits outgoing frames into checksummed blocks and takes incoming ones apart again. For sending,
 * cutFrame plans the pieces and buildBlock wraps one of them. For receiving, process steps through
 * type, length and payload, keeping its state between calls, and payload() checks the sum,
 * delivers the bytes and answers through the host. Type, length and payload may come in separate
 * calls, but a payload has to come whole in one.
 */
#include "BlockCodec.h"

#include <algorithm>

namespace linkserial {

uint8_t blockChecksum(const uint8_t* payload, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
  // Makes payload and checksum add up to 0 in eight bits: 10 20 (hex) sums to 30, so the checksum
  // is D0. An empty payload gives 0.
  return static_cast<uint8_t>(0u - sum);
}

std::vector<uint8_t> buildBlock(BlockType type, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> block;
  block.reserve(n + 3);
  block.push_back(static_cast<uint8_t>(type));
  block.push_back(static_cast<uint8_t>(n));
  block.insert(block.end(), payload, payload + n);
  block.push_back(blockChecksum(payload, n));
  return block;
}

std::vector<BlockCut> cutFrame(size_t frameLength, size_t blockSize) {
  std::vector<BlockCut> cuts;
  // A size of 0 would keep the loop below from advancing, and one above 255 would not fit the
  // length byte.
  blockSize = std::clamp<size_t>(blockSize, 1, kMaxBlockPayload);
  if (frameLength <= blockSize) {
    cuts.push_back({BlockType::Single, 0, frameLength});
    return cuts;
  }
  size_t offset = 0;
  cuts.push_back({BlockType::LongFirst, 0, blockSize});
  offset += blockSize;
  // Strictly greater, so the last block is never empty: 510 bytes at 255 make a first and a last
  // block of 255, and 600 bytes make 255, 255 and 90. An empty frame was already handled as a
  // Single block of length 0.
  while (frameLength - offset > blockSize) {
    cuts.push_back({BlockType::LongMiddle, offset, blockSize});
    offset += blockSize;
  }
  cuts.push_back({BlockType::LongLast, offset, frameLength - offset});
  return cuts;
}

// The long-frame counters need no clearing, because the next type 2 byte sets them afresh.
void CBlockReceiver::reset() {
  state_ = State::ExpectType;
  nextRead_ = 1;
  inProgress_ = false;
}

bool CBlockReceiver::sumIsZero(const uint8_t* data, size_t count) const {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum == 0;
}

void CBlockReceiver::process(const uint8_t* data, size_t count) {
  while (count > 0) {
    switch (state_) {
      case State::ExpectType: {
        const uint8_t type = data[0];
        ++data;
        --count;
        switch (type) {
          case 2:
            longBytes_ = 0;
            longStartMs_ = host_.nowMs();
            inProgress_ = true;
            host_.onFrameStart();
            break;
          case 3:
          case 4:
            break;
          case 5:
            inProgress_ = true;
            host_.onFrameStart();
            break;
          case kAck:
            host_.onAck();
            // continue goes straight to the next byte and skips the block set-up after the inner
            // switch, so the state stays ExpectType.
            continue;
          case kNak:
            host_.onNak();
            continue;
          case kBusy:
            host_.onBusy();
            continue;
          default:
            continue;  // not a block start: ignored
        }
        pendingType_ = type;
        state_ = State::ExpectLength;
        nextRead_ = 1;
        break;
      }
      case State::ExpectLength:
        // One more than the length for the checksum; a block of length 0 still has one byte to
        // come.
        nextRead_ = static_cast<size_t>(data[0]) + 1;
        ++data;
        --count;
        // Relies on the payload states having the same numbers as the block types 2 to 5;
        // renumbering either breaks this cast.
        state_ = static_cast<State>(pendingType_);
        break;
      default: {
        const size_t take = std::min(count, nextRead_);
        // Has to run before the state is put back, because payload() chooses its action by state_.
        payload(data, take);
        data += take;
        count -= take;
        state_ = State::ExpectType;
        nextRead_ = 1;
        break;
      }
    }
  }
}

void CBlockReceiver::payload(const uint8_t* data, size_t count) {
  // count covers payload and checksum; a block cut short by a silence has
  // no checksum of its own and fails the sum unless by chance.
  const bool good = count > 0 && sumIsZero(data, count);
  const size_t n = count > 0 ? count - 1 : 0;
  switch (state_) {
    case State::PayloadLongFirst:
      host_.traceLine("Rx long Block start %d\n", static_cast<int>(host_.nowMs()));
      [[fallthrough]];
    case State::PayloadLongMiddle:
      // Checksum bytes and refused blocks are counted as well, so the traced total can exceed the
      // frame's length.
      longBytes_ += count;
      if (!good) {
        host_.traceLine("NAK\n");
        host_.answer(kNak);
        return;
      }
      if (!host_.deliver(data, n, false)) host_.traceLine("ThreadRead bufferoverflow\n");
      host_.answer(kAck);
      return;
    case State::PayloadLongLast:
      longBytes_ += count;
      host_.traceLine("Rx long Block end %d %d\n", static_cast<int>(longBytes_),
                  static_cast<int>(host_.nowMs() - longStartMs_));
      if (!good) {
        host_.traceLine("NAK\n");
        host_.answer(kNak);
        return;
      }
      if (!host_.deliver(data, n, true)) host_.traceLine("ThreadRead bufferoverflow\n");
      inProgress_ = false;
      host_.answer(kAck);
      return;
    case State::PayloadSingle:
      if (!good) {
        host_.answer(kNak);
        return;
      }
      if (!host_.deliver(data, n, true)) host_.traceLine("ThreadRead bufferoverflow\n");
      inProgress_ = false;
      host_.answer(kAck);
      return;
    default:
      return;
  }
}

}  // namespace linkserial
