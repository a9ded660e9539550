// The box behind a byte interface: bytes from the PC go in through
// receive(), bytes for the PC come out through the sink. The same box serves
// TCP, the simulated USB bus and a virtual serial line.
//
// Thread-safety: every method may be called from any thread. receive() calls
// must come from one thread at a time (a transport's reader). The sink is
// called with the box's output lock held, from the receive() caller or from
// an engine's thread; it must not call back into the box.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "boxsim/config.h"
#include "boxsim/engine.h"
#include "boxsim/faults.h"
#include "boxsim/frame.h"

namespace boxsim {

class Box : public BoxOutput {
 public:
  using Sink = std::function<void(std::span<const uint8_t>)>;
  using UnplugHandler = std::function<void()>;

  explicit Box(BoxConfig config = {});
  ~Box() override;
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Bytes from the PC in any chunking; the answers of all whole frames go
  // to the sink before it returns. Never throws.
  void receive(const uint8_t* data, size_t n);
  // A transport calls this when no byte came for a while: a stalled partial
  // frame is given up one byte at a time.
  void onIdle();

  void setSink(Sink sink);                  // nullptr: output is discarded
  void setUnplugHandler(UnplugHandler h);   // how the unplug fault drops the link
  void setEngineFactory(EngineFactory f);   // nullptr: channels without engine
  Faults& faults() { return faults_; }

  BoxConfig config() const;
  void updateConfig(const std::function<void(BoxConfig&)>& change);

  // Inspection for tests and tools.
  std::vector<uint8_t> startedHandles() const;
  std::optional<uint32_t> channelConfig(uint8_t handle, uint32_t param) const;
  bool channelExecuting(uint8_t handle) const;
  uint32_t programmingPin() const;  // 0 when none set
  uint64_t framesReceived() const;
  uint64_t skippedBytes() const;

  // BoxOutput: frames towards the PC (fault injection applies).
  void sendFrame(uint8_t handle, uint8_t code, std::span<const uint8_t> payload) override;
  void sendVehicleMessage(uint8_t handle, const VehicleMessage& msg) override;
  uint32_t timestamp() const override;

 private:
  struct Channel;
  void dispatch(const Frame& f);
  void deviceCommand(const Frame& f);
  void channelCommand(const Frame& f);
  void startProtocol(const Frame& f);
  void stopAllChannels();
  uint16_t resourceWord() const;
  void answer(uint8_t handle, uint8_t code, std::span<const uint8_t> payload);
  void answerByte(uint8_t handle, uint8_t code, uint8_t value);
  void writeOut(std::vector<uint8_t> frame);

  mutable std::recursive_mutex stateMu_;  // config, channels, receiver
  BoxConfig config_;
  FrameReceiver receiver_;
  std::map<uint8_t, std::unique_ptr<Channel>> channels_;
  EngineFactory factory_;
  uint32_t progPin_ = 0;
  uint32_t progVoltage_ = 0;
  uint64_t framesReceived_ = 0;

  mutable std::mutex outMu_;  // sink, unplug handler, fault plan order
  Sink sink_;
  UnplugHandler unplug_;
  Faults faults_;
  uint64_t startUs_ = 0;
};

}  // namespace boxsim
