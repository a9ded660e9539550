// The box's firmware for one started CAN-family channel: raw CAN (handles 5,
// 31, 11) or ISO 15765 (6, 28, 12). It decodes the channel commands of the
// PC, puts frames on its simulated bus, filters what the bus carries and
// reports it as vehicle messages (type 0x05), runs periodic messages, and on
// ISO 15765 channels segments and reassembles messages (ISO 15765-2) through
// the flow-control filters the PC installs.
//
// Threads: onCommand runs on the box's receive thread, the CanNode callbacks
// and timers on the bus thread; one lock (mu_) serialises them. Vehicle
// messages go out through BoxOutput from either thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "boxsim/engine.h"
#include "can/can_bus.h"
#include "can/id_layout.h"
#include "can/isotp.h"

namespace boxsim::can {

enum class ChannelKind { RawCan, Iso15765 };

// Switches shared by all CAN channels of a box (tests and fault injection).
struct CanFaults {
  // The next n transmit commands are answered "device transmit buffer full".
  std::atomic<uint32_t> txBufferFullAnswers{0};
};

class CanChannel : public ProtocolEngine, public CanNode {
 public:
  // Frames (and whole ISO 15765 messages) the channel holds for the bus before
  // it answers a transmit with "device transmit buffer full".
  static constexpr size_t kTxCapacity = 64;
  static constexpr size_t kIsoQueueCapacity = 16;

  CanChannel(const ChannelInfo& info, ChannelKind kind, std::shared_ptr<CanBus> bus,
             BoxOutput& out, IdLayout layout, std::shared_ptr<CanFaults> faults);
  ~CanChannel() override;  // leaves the bus; its timers and queued frames go with it

  Outcome onCommand(const Frame& command, ChannelState& state, BoxOutput& out) override;
  void onCanFrame(const CanFrame& frame) override;
  void onCanTransmitted(const CanFrame& frame) override;
  void onCanBusOff() override;

 private:
  bool busOff() const;
  // The single-wire CAN channels (SW_CAN_PS 11, SW_ISO15765_PS 12).
  bool singleWire() const { return info_.handle == 11 || info_.handle == 12; }

  using Handler = void (CanChannel::*)(const Frame&, ChannelState&);
  struct Command {
    uint8_t code;
    Handler handler;
  };
  static const Command kCommands[];

  // What a frame queued on the bus stands for, in the bus's order.
  struct InFlight {
    enum class Origin { Transmit, Periodic, IsoSegment, FlowControl };
    static InFlight of(Origin o) {
      InFlight t;
      t.origin = o;
      return t;
    }
    Origin origin = Origin::Transmit;
    bool blocking = false;
    uint64_t ticket = 0;  // of a blocking frame: only the newest one decides the status
    bool echo = false;
    uint8_t echoStatus = 0;
    std::vector<uint8_t> echoData;  // record bytes of the echo
  };
  struct RawFilter {
    bool extended = false;
    uint32_t patternId = 0, maskId = 0;
    std::vector<uint8_t> pattern, mask;  // data bytes after the identifier
    bool havePattern = false, haveMask = false;
    uint8_t type = 0;  // 1 pass, 2 block; 0 until enabled
  };
  struct FlowPart {
    uint8_t flags = 0;
    uint32_t id = 0;
    std::optional<uint8_t> address;
  };
  struct FlowFilter {
    std::optional<FlowPart> pattern, mask, flowControl;
    bool enabled = false;
    uint32_t rxId = 0;  // identifier of the message being received
    std::optional<uint8_t> rxAddress;
    std::unique_ptr<IsoTpReceiver> receiver;
  };
  struct IsoMessage {
    uint8_t flags = 0;  // transmit flags byte
    uint32_t id = 0;
    std::optional<uint8_t> address;
    std::vector<uint8_t> data;  // without the address byte
    bool blocking = false;
    uint64_t ticket = 0;  // of a blocking message, as in InFlight
    std::optional<uint8_t> filter;  // the flow-control filter of a segmented one
  };
  struct Periodic {
    CanFrame frame;
    uint32_t intervalMs = 0;
    std::chrono::steady_clock::time_point due;
    CanBus::TimerId timer = 0;
    InFlight tag;
  };
  enum class BlockingTx { None, Pending, Sent, Failed };

  // Commands (each answers for itself).
  void cmdTransmit(const Frame& f, ChannelState& s);
  void cmdReceivePoll(const Frame& f, ChannelState& s);
  void cmdTxStatus(const Frame& f, ChannelState& s);
  void cmdSetConfig(const Frame& f, ChannelState& s);
  void cmdGetConfig(const Frame& f, ChannelState& s);
  void cmdClearTx(const Frame& f, ChannelState& s);
  void cmdClearRx(const Frame& f, ChannelState& s);
  void cmdClearPeriodic(const Frame& f, ChannelState& s);
  void cmdClearFilters(const Frame& f, ChannelState& s);
  void cmdStartPeriodic(const Frame& f, ChannelState& s);
  void cmdStopPeriodic(const Frame& f, ChannelState& s);
  void cmdFilterPart(const Frame& f, ChannelState& s);
  void cmdEnableFilter(const Frame& f, ChannelState& s);
  void cmdStopFilter(const Frame& f, ChannelState& s);
  void cmdSelectPhysical(const Frame& f, ChannelState& s);
  void cmdSetBitTiming(const Frame& f, ChannelState& s);
  void cmdSetMode(const Frame& f, ChannelState& s);
  void cmdReadErrors(const Frame& f, ChannelState& s);
  void cmdSwitchSwc(const Frame& f, ChannelState& s);

  // Raw CAN.
  bool rawCommand(const Frame& f) const;  // on an ISO channel: raw CAN traffic
  std::optional<CanFrame> decodeRawFrame(std::span<const uint8_t> p, uint8_t* flags) const;
  std::vector<uint8_t> rawRecord(const CanFrame& frame) const;
  bool passesRawFilters(const CanFrame& frame) const;
  void deliverRaw(const CanFrame& frame);
  void queueFrame(const CanFrame& frame, InFlight tag);
  size_t pendingTx() const;
  void firePeriodic(uint8_t slot);
  void stopAllPeriodic();

  // ISO 15765.
  void isoTransmit(const Frame& f);
  std::optional<uint8_t> flowFilterFor(const IsoMessage& m) const;
  bool matches(const FlowFilter& ff, const CanFrame& frame) const;
  void isoReceive(uint8_t index, FlowFilter& ff, const CanFrame& frame);
  void startNextIsoMessage();
  void isoMessageDone(bool ok);
  IsoTpOps senderOps();
  IsoTpOps receiverOps(uint8_t filterIndex);
  uint64_t startTimer(uint32_t us, std::function<void()> fn);
  void cancelTimer(uint64_t id);
  void sendTransportFrame(uint32_t id, bool extended, std::optional<uint8_t> address, bool pad,
                          const std::vector<uint8_t>& pci, InFlight::Origin origin);
  uint8_t isoStatusBits(uint8_t flags) const;
  std::vector<uint8_t> isoRecord(uint32_t id, std::optional<uint8_t> address,
                                 std::span<const uint8_t> data, bool layoutId, bool extended) const;
  void clearFlowFilters();

  uint32_t param(uint32_t id) const;
  void answer(const Frame& f, std::span<const uint8_t> payload);
  void answerByte(const Frame& f, uint8_t value);
  void sendMessage(uint8_t status, std::vector<uint8_t> data);

  const ChannelInfo info_;
  const ChannelKind kind_;
  const std::shared_ptr<CanBus> bus_;
  BoxOutput& out_;
  const IdLayout layout_;
  const std::shared_ptr<CanFaults> faults_;

  mutable std::recursive_mutex mu_;
  std::map<uint32_t, uint32_t> params_;
  std::deque<InFlight> inFlight_;
  std::map<uint8_t, RawFilter> rawFilters_;
  std::map<uint8_t, Periodic> periodic_;
  BlockingTx blocking_ = BlockingTx::None;
  // The ticket of the newest blocking message: the transmit status poll
  // reports on it alone, not on an older one that ends later.
  uint64_t blockingTicket_ = 0;
  uint8_t physicalLayer_ = 0;
  uint16_t bitTiming_ = 0;
  uint8_t mode_ = 0;
  uint8_t swcHighSpeed_ = 0;

  std::map<uint8_t, FlowFilter> flowFilters_;
  std::deque<IsoMessage> isoQueue_;
  std::unique_ptr<IsoTpSender> sender_;
  // Timers of the transport machines still wanted; a timer cancelled while
  // it already waits to run finds itself missing here and does nothing.
  std::set<uint64_t> liveTimers_;
};

}  // namespace boxsim::can
