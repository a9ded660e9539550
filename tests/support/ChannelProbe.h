// A protocol channel wired to a fake box: every command goes through the
// real channel executor; the fake link records each frame and answers as the
// test's box function says. Lets tests assert the exact frames a channel
// sends. LineProbe also answers GET_CONFIG from a table of values, and
// answers may arrive later from a helper thread (boxes that announce a
// result unasked).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ErrorException.h"
#include "j2534.h"
#include "support/Messages.h"
#include "transport/CommandExecutor.h"
#include "transport/CommandFrame.h"

namespace probe {

using testenv::Bytes;
using testenv::dataOf;
using testenv::msgOf;

inline Bytes frameOf(uint8_t handle, uint8_t code, const Bytes& payload = {}) {
  return buildFrame(handle, code, payload.data(), static_cast<uint16_t>(payload.size()));
}

inline uint8_t codeOf(const Bytes& frame) { return frame[frame::kCodeOffset]; }
inline Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + 5, frame.end() - 1); }

// The box's answer to one command: type and payload.
struct Answer {
  uint8_t type;
  Bytes data;
};

// Answers a command with its own type and one status byte.
inline Answer statusAnswer(const Bytes& frame, uint8_t status) { return Answer{codeOf(frame), {status}}; }

// "OK" as the box says it: the command's own type with status 1.
inline std::optional<Answer> ok(const Bytes& frame) { return statusAnswer(frame, 1); }
inline std::optional<Answer> boxAccepts(const Bytes& frame) { return ok(frame); }

template <class Channel>
class ChannelProbe : public Channel {
 public:
  using Box = std::function<std::optional<Answer>(const Bytes& frame)>;

  Box box = ok;
  std::vector<Bytes> sent;
  // With configFromTable, GET_CONFIG is answered from config (0 when absent)
  // instead of by box.
  bool configFromTable = false;
  std::map<uint32_t, uint32_t> config;

  ~ChannelProbe() override {
    for (std::thread& t : later_) t.join();
  }

  void setBoard(uint8_t board) { this->boardNumber_ = board; }
  void setRevision(uint8_t revision) { this->boardRevision_ = revision; }
  void setPinsSelected(bool on) { this->pinsSelected_ = on; }
  void setHandleOverride(int32_t handle) { this->handleOverride_ = handle; }

  // Posts an answer after delayMs, as a box that reports on its own.
  void postLater(Answer a, uint32_t delayMs) {
    later_.emplace_back([this, a, delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      post(this->Handle(), a);
    });
  }

  // The frames sent with this command code.
  std::vector<Bytes> sentWith(uint8_t code) const {
    std::vector<Bytes> out;
    for (const Bytes& f : sent)
      if (codeOf(f) == code) out.push_back(f);
    return out;
  }

  // The channel executor under the channel's command lock, as in the product.
  uint8_t ExecCommand(const uint8_t* frame, uint32_t length, PASSTHRU_MSG& answer,
                      uint32_t timeoutMs, uint32_t expectedDataSize) override {
    std::lock_guard<std::recursive_mutex> guard(this->commandLock_);
    Link link(*this);
    return channelCommand(link, this->mailbox_, this->name_, Bytes(frame, frame + length), answer,
                          timeoutMs, expectedDataSize);
  }

 private:
  void post(uint8_t handle, const Answer& a) {
    PASSTHRU_MSG rec{};
    rec.ProtocolID = handle;
    rec.TxFlags = a.type;
    rec.DataSize = static_cast<uint32_t>(a.data.size());
    std::memcpy(rec.Data, a.data.data(), a.data.size());
    this->mailbox_.post(&rec, frame::kRecordSize);
  }

  std::optional<Answer> configAnswer(const Bytes& f) {
    Bytes data = payloadOf(f);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint32_t id;
      std::memcpy(&id, &data[i], 4);
      const uint32_t value = config.count(id) ? config[id] : 0;
      std::memcpy(&data[i + 4], &value, 4);
    }
    return Answer{CMD_GET_CONFIG, data};
  }

  class Link : public ICommandLink {
   public:
    explicit Link(ChannelProbe& probe) : probe_(probe) {}
    uint32_t write(const uint8_t* buffer, uint32_t length) override {
      const Bytes f(buffer, buffer + length);
      probe_.sent.push_back(f);
      const std::optional<Answer> a = probe_.configFromTable && codeOf(f) == CMD_GET_CONFIG
                                          ? probe_.configAnswer(f)
                                          : probe_.box(f);
      if (a) probe_.post(f[1], *a);
      return length;
    }

   private:
    ChannelProbe& probe_;
  };

  std::vector<std::thread> later_;
};

// The probe for the line protocols (K-line, J1850, SCI, single-wire CAN),
// whose tests give the box's GET_CONFIG values as a table.
template <class Channel>
class LineProbe : public ChannelProbe<Channel> {
 public:
  LineProbe() { this->configFromTable = true; }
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

inline SCONFIG_LIST listOf(std::vector<SCONFIG>& params) {
  return SCONFIG_LIST{static_cast<uint32_t>(params.size()), params.data()};
}

}  // namespace probe
