// A protocol channel wired to a fake link: every command goes through the
// real channel executor, whose frames the fake link records and answers as
// the test's box says. Lets tests assert the exact frames a channel sends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/CommandExecutor.h"
#include "transport/CommandFrame.h"
#include "common/ErrorException.h"
#include "j2534.h"

namespace protocols_test {

using Bytes = std::vector<uint8_t>;

inline Bytes frameOf(uint8_t handle, uint8_t code, const Bytes& payload) {
  return buildFrame(handle, code, payload.data(), static_cast<uint16_t>(payload.size()));
}

// A J2534 message with these data bytes.
inline PASSTHRU_MSG msgOf(uint32_t protocol, uint32_t txFlags, const Bytes& data) {
  PASSTHRU_MSG m{};
  m.ProtocolID = protocol;
  m.TxFlags = txFlags;
  m.DataSize = static_cast<uint32_t>(data.size());
  std::copy(data.begin(), data.end(), m.Data);
  return m;
}

inline Bytes dataOf(const PASSTHRU_MSG& m) { return Bytes(m.Data, m.Data + m.DataSize); }

// The box's answer to one command: type and payload.
struct Answer {
  uint8_t type;
  Bytes data;
};

// Answers a command with its own type and one status byte.
inline Answer statusAnswer(const Bytes& frame, uint8_t status) {
  return Answer{frame[frame::kCodeOffset], {status}};
}

// "OK" as the box says it: status 1, and status 0 for the parts of a
// flow-control filter (0x1C, 0x1D, 0x1E on an ISO 15765 handle).
inline std::optional<Answer> boxAccepts(const Bytes& frame) {
  return statusAnswer(frame, 1);
}

template <class Channel>
class ChannelProbe : public Channel {
 public:
  using Box = std::function<std::optional<Answer>(const Bytes& frame)>;

  Box box = boxAccepts;
  std::vector<Bytes> sent;

  void setBoard(uint8_t board) { this->boardNumber_ = board; }
  void setHandleOverride(int32_t handle) { this->handleOverride_ = handle; }

  // The channel executor under the channel's command lock, as in the product.
  uint8_t ExecCommand(const uint8_t* frame, uint32_t length, PASSTHRU_MSG& answer,
                      uint32_t timeoutMs, uint32_t expectedDataSize) override {
    std::lock_guard<std::recursive_mutex> guard(this->commandLock_);
    Link link(*this);
    return channelCommand(link, this->mailbox_, this->name_, Bytes(frame, frame + length), answer,
                          timeoutMs, expectedDataSize);
  }

 private:
  class Link : public ICommandLink {
   public:
    explicit Link(ChannelProbe& probe) : probe_(probe) {}
    uint32_t write(const uint8_t* buffer, uint32_t length) override {
      const Bytes f(buffer, buffer + length);
      probe_.sent.push_back(f);
      if (const std::optional<Answer> a = probe_.box(f)) {
        PASSTHRU_MSG rec{};
        rec.ProtocolID = f[1];
        rec.TxFlags = a->type;
        rec.DataSize = static_cast<uint32_t>(a->data.size());
        std::memcpy(rec.Data, a->data.data(), a->data.size());
        probe_.mailbox_.post(&rec, frame::kRecordSize);
      }
      return length;
    }

   private:
    ChannelProbe& probe_;
  };
};

// Runs f and returns the failure it raised (code and user text).
struct Failure {
  uint32_t code = 0;
  std::string user;
  std::string trace;
};
inline Failure failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CErrorException& e) {
    return {e.code(), e.userText(), e.traceText()};
  }
  return {STATUS_NOERROR, "(no failure)", "(no failure)"};
}

}  // namespace protocols_test
