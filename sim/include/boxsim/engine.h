// The extension point for the protocol firmware (CAN, ISO 15765, K-line ...).
//
// StartProtocol (0x19) creates one channel per hardware handle. The box asks
// its EngineFactory for a ProtocolEngine for that channel; every later
// command on the handle goes to the engine first, and what the engine leaves
// (Outcome::NotHandled) is answered by the protocol-neutral table of the box
// (SET_CONFIG/GET_CONFIG, clears, filters and periodic bookkeeping,
// ExecProtocol). The engine is destroyed when the protocol stops (0x1A, soft
// reset, box destruction); its destructor must stop its own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "boxsim/frame.h"

namespace boxsim {

struct ChannelInfo {
  uint8_t handle = 0;
  uint32_t connectFlags = 0;
  bool pinSwitched = false;
  // The box the channel runs in (its firmware's ranges and frame layouts
  // depend on them); 0 when unknown (engines made outside a box).
  uint8_t boardNumber = 0;
  uint8_t revision = 0;
};

// What the box keeps per channel for the protocol-neutral commands. Only
// touched inside onCommand (the box holds its state lock then).
struct ChannelState {
  ChannelInfo info;
  std::map<uint32_t, uint32_t> config;                  // SET_CONFIG pairs
  std::map<uint8_t, std::vector<uint8_t>> periodic;     // slot -> 0x15 payload
  std::map<uint8_t, std::vector<uint8_t>> filters;      // index -> 0x17 payload
  std::map<uint8_t, std::vector<uint8_t>> filterParts;  // 0x1C/0x1D/0x1E by code
  bool executing = false;                               // after ExecProtocol
};

// Output towards the PC. Thread-safe: engines may call it from their own
// threads (periodic messages, bus traffic). Never blocks for long (only a
// delay fault holds it up).
class BoxOutput {
 public:
  virtual ~BoxOutput() = default;
  virtual void sendFrame(uint8_t handle, uint8_t code, std::span<const uint8_t> payload) = 0;
  virtual void sendVehicleMessage(uint8_t handle, const VehicleMessage& msg) = 0;
  // The box's time base: units of 100 us since the box was created.
  virtual uint32_t timestamp() const = 0;
};

class ProtocolEngine {
 public:
  enum class Outcome { Handled, NotHandled };
  virtual ~ProtocolEngine() = default;
  // A command for this channel. Handled: the engine answered (or chose not
  // to); NotHandled: the box's protocol-neutral table answers.
  virtual Outcome onCommand(const Frame& command, ChannelState& state, BoxOutput& out) = 0;
  // Bits this channel adds to the resource word of 0x2D; the default is the
  // box's table by handle (see sim/README.md).
  virtual std::optional<uint16_t> resourceBits() const { return std::nullopt; }
};

// Makes the engine for a starting channel. *result starts as 1 (started); a
// factory may set another StartProtocol result and return nullptr to refuse.
// Returning nullptr with *result == 1 starts the channel without an engine.
using EngineFactory = std::function<std::unique_ptr<ProtocolEngine>(
    const ChannelInfo& info, BoxOutput& out, uint8_t* result)>;

}  // namespace boxsim
