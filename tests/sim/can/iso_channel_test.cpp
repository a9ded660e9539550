// The ISO 15765 firmware channel against the simulated vehicle.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "sim/can/can_rig.h"

using cantest::Bytes;
using cantest::cat;
using cantest::Msg;
using cantest::Rig;
using cantest::Spy;
using cantest::u32;
namespace code = boxsim::code;

namespace {

constexpr uint8_t kIso = 6;
constexpr uint32_t kLoopback = 3, kIsoBs = 0x1E, kIsoStmin = 0x1F, kWftMax = 0x25, kMixed = 0x8000;
// Bits of the flag byte in transmits and filter parts. The first two come back in the message
// status, so kX yields 0x40 for a received message and 0x43 for TX_DONE.
constexpr uint8_t kF29 = 0x80, kFExt = 0x40, kFPad = 0x10, kFBlocking = 0x08;

// Unit a serves the plain cases, the pending answers and the seed; b is the demanding receiver,
// with two WAITs, blocks of two, 3 ms separation and no padding; x needs an address byte in its
// frames; z has 29-bit identifiers. The 4092 bytes of F1A0 plus three bytes of service and DID
// make 4095, the most a 12-bit length can hold. The frame counts asserted below depend on these
// fill lengths and block sizes.
const char* kScenario = R"(
[bus CAN1]
[ecu a]
request = 7E0
response = 7E8
functional = 7DF
vin = "QZV1SIM0000000001"
pid.0C = 1A F8
did.0100 = fill 100
did.F1A0 = fill 4092
pending.31 = 2
pendingInterval = 30
seed = 3A5C
[ecu b]
request = 7E1
response = 7E9
functional = 7DF
pid.0D = 32
did.0100 = fill 100
blockSize = 2
stmin = 3
waitFrames = 2
padding = no
[ecu x]
request = 6F1
response = 640
requestAddress = 40
responseAddress = F1
did.0100 = fill 20
[ecu z]
request = 18DA10F1
response = 18DAF110
did.0100 = fill 20
)";

Bytes fill(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// A peer: its answer identifier (filter pattern) and request identifier
// (flow control), with the flags of the filter and of the transmits.
struct Peer {
  uint32_t rx, tx;
  uint8_t flags = 0;
  std::optional<uint8_t> rxAddr, txAddr;
};
const Peer kA{0x7E8, 0x7E0, 0, std::nullopt, std::nullopt};
const Peer kB{0x7E9, 0x7E1, 0, std::nullopt, std::nullopt};
// The address byte differs by direction: answers carry F1 and requests 40, so rxAddr belongs in
// the filter pattern and txAddr in the flow control and the transmits.
const Peer kX{0x640, 0x6F1, kFExt, 0xF1, 0x40};
const Peer kZ{0x18DAF110, 0x18DA10F1, kF29, std::nullopt, std::nullopt};

// An absent address adds no byte, so one cat expression builds the payloads with and without
// extended addressing.
Bytes opt(std::optional<uint8_t> b) { return b ? Bytes{*b} : Bytes{}; }

struct IsoRig : Rig {
  // The checks are EXPECTs because the fatal ASSERT macros return from the function and do not
  // compile in a constructor.
  IsoRig() {
    std::string error;
    EXPECT_TRUE(sim.can().loadScenario(kScenario, &error)) << error;
    EXPECT_EQ(start(kIso), 1);
  }
  // Stores the three parts of a flow-control filter and then enables it. A stored part is answered
  // with 0 but the enable with 1, and the enable is refused while the flow-control part is
  // missing.
  void flowFilter(uint8_t index, const Peer& p, uint8_t extraFlags = 0) {
    const uint8_t f = p.flags | extraFlags;
    // Keeps the mask as long as the pattern: five bytes of FF with an address byte, four without.
    const Bytes maskAddr = p.rxAddr ? Bytes{0xFF} : Bytes{};
    ASSERT_EQ(command(kIso, code::kFilterPattern, cat({{index, 3, f}, u32(p.rx), opt(p.rxAddr)})), Bytes{0});
    ASSERT_EQ(command(kIso, code::kFilterMask, cat({{index, 3, f}, u32(0xFFFFFFFF), maskAddr})), Bytes{0});
    ASSERT_EQ(command(kIso, code::kFlowControlMsg, cat({{index, 3, f}, u32(p.tx), opt(p.txAddr)})), Bytes{0});
    ASSERT_EQ(command(kIso, code::kEnableFilter, {index, 3}), Bytes{1});
  }
  // Returns the first answer byte, 1 for a transmit taken and 0 for one refused. Taken does not
  // mean delivered: TX_DONE or the status poll tells that later. An id given here replaces the
  // peer's request identifier, as for the functional 7DF.
  uint8_t send(const Peer& p, const Bytes& data, uint8_t extraFlags = 0, std::optional<uint32_t> id = {}) {
    return command(kIso, code::kTransmit,
                   cat({{static_cast<uint8_t>(p.flags | extraFlags)}, u32(id.value_or(p.tx)), opt(p.txAddr), data}))[0];
  }
  // Waits for the next received message (status low bits 0) and returns all
  // messages up to it.
  std::vector<Msg> untilReceived(size_t count = 1, uint32_t ms = 3000) {
    return waitMessages(kIso, [count](const std::vector<Msg>& m) {
      size_t n = 0;
      // A padding error (0x04), a raw frame (0x10) and the address flags lie outside the two
      // tested bits, so such messages still count; a first-frame indication (2), an echo (1) and
      // TX_DONE (3) do not.
      for (const auto& x : m) n += (x.status & 3) == 0;
      return n >= count;
    }, ms);
  }
};

std::vector<Msg> received(const std::vector<Msg>& all) {
  std::vector<Msg> r;
  for (const auto& m : all)
    if ((m.status & 3) == 0) r.push_back(m);
  return r;
}

// Builds the expected message: identifier low byte first, address byte if there is one, payload,
// then a trailer of 0x80 for a 29-bit identifier or 0. The 23-byte answer of kZ thus gives 4 + 23
// + 1 = 28 bytes.
Bytes record(uint32_t id, std::optional<uint8_t> addr, const Bytes& data, bool ext = false) {
  return cat({u32(id), opt(addr), data, {static_cast<uint8_t>(ext ? 0x80 : 0)}});
}

TEST(IsoChannel, SingleFrameRequestConfirmedAndAnswered) {
  IsoRig rig;
  rig.flowFilter(0, kA);
  ASSERT_EQ(rig.send(kA, {0x01, 0x0C}), 1);
  auto msgs = rig.untilReceived();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].status, 3);  // TX_DONE with the identifier only
  EXPECT_EQ(msgs[0].data, record(0x7E0, {}, {}));
  EXPECT_EQ(msgs[1].status, 0);
  EXPECT_EQ(msgs[1].data, record(0x7E8, {}, {0x41, 0x0C, 0x1A, 0xF8}));
}

TEST(IsoChannel, MultiFrameAnswersByAddressing) {
  struct Case {
    const char* name;
    Peer peer;
    Bytes answer;
  };
  const std::vector<Case> cases{
      {"11-bit", kA, cat({{0x62, 0x01, 0x00}, fill(100)})},
      {"29-bit", kZ, cat({{0x62, 0x01, 0x00}, fill(20)})},
      {"extended addressing", kX, cat({{0x62, 0x01, 0x00}, fill(20)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsoRig rig;
    rig.flowFilter(0, c.peer);
    ASSERT_EQ(rig.send(c.peer, {0x22, 0x01, 0x00}), 1);
    auto msgs = rig.untilReceived();
    // Even the 23-byte answers exceed a single frame, so a first-frame indication comes between
    // TX_DONE and the message.
    ASSERT_EQ(msgs.size(), 3u);
    const uint8_t bits = c.peer.flags & (kF29 | kFExt);
    const bool ext = (c.peer.flags & kF29) != 0;
    EXPECT_EQ(msgs[0].status, 3 | bits);
    EXPECT_EQ(msgs[0].data, record(c.peer.tx, c.peer.txAddr, {}, ext));
    EXPECT_EQ(msgs[1].status, 2 | bits);  // first-frame indication
    EXPECT_EQ(msgs[1].data, record(c.peer.rx, c.peer.rxAddr, {}, ext));
    EXPECT_EQ(msgs[2].status, bits);
    EXPECT_EQ(msgs[2].data, record(c.peer.rx, c.peer.rxAddr, c.answer, ext));
  }
}

TEST(IsoChannel, VinAnsweredInSeveralFrames) {
  IsoRig rig;
  rig.flowFilter(0, kA);
  ASSERT_EQ(rig.send(kA, {0x09, 0x02}), 1);
  auto r = received(rig.untilReceived());
  ASSERT_EQ(r.size(), 1u);
  const std::string vin = "QZV1SIM0000000001";
  // Three leading bytes and 17 of VIN make 20: six in the first frame and seven in each of two
  // consecutive frames.
  EXPECT_EQ(r[0].data, record(0x7E8, {}, cat({{0x49, 0x02, 0x01}, Bytes(vin.begin(), vin.end())})));
}

TEST(IsoChannel, LongestMessageBothWays) {
  IsoRig rig;
  rig.flowFilter(0, kA);
  ASSERT_EQ(rig.send(kA, {0x27, 0x01}), 1);
  auto r = received(rig.untilReceived());
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].data, record(0x7E8, {}, {0x67, 0x01, 0x3A, 0x5C}));
  // Unit a has a seed, so it must be unlocked before the write below. The key is the complement of
  // the seed: 3A 5C needs C5 A3.
  ASSERT_EQ(rig.send(kA, {0x27, 0x02, 0x3A ^ 0xFF, 0x5C ^ 0xFF}), 1);
  ASSERT_EQ(received(rig.untilReceived())[0].data, record(0x7E8, {}, {0x67, 0x02}));

  // Starting at 0x80 makes the content differ from the configured fill, which starts at 0, so the
  // read back proves that the write was stored.
  const Bytes content = fill(4092, 0x80);
  ASSERT_EQ(rig.send(kA, cat({{0x2E, 0xF1, 0xA0}, content})), 1);  // 4095 bytes out
  ASSERT_EQ(received(rig.untilReceived(1, 5000))[0].data, record(0x7E8, {}, {0x6E, 0xF1, 0xA0}));
  ASSERT_EQ(rig.send(kA, {0x22, 0xF1, 0xA0}), 1);  // 4095 bytes back
  auto back = received(rig.untilReceived(1, 5000));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].data.size(), 4u + 4095u + 1u);
  EXPECT_EQ(back[0].data, record(0x7E8, {}, cat({{0x62, 0xF1, 0xA0}, content})));
}

TEST(IsoChannel, UnitHonoursTheBoxFlowControl) {
  IsoRig rig;
  rig.flowFilter(0, kA);
  ASSERT_EQ(rig.setConfig(kIso, {{kIsoBs, 3}, {kIsoStmin, 5}}), 1);
  Spy spy(rig.bus());
  ASSERT_EQ(rig.send(kA, {0x22, 0x01, 0x00}), 1);  // 103 bytes: first frame and 14 consecutive
  ASSERT_EQ(received(rig.untilReceived()).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the spy sees the last frame after the box
  std::vector<Spy::Seen> fcs, cfs;
  for (auto& s : spy.seen()) {
    // The high nibble of the first byte is the frame type: 3 for flow control, 2 for a consecutive
    // frame.
    if (s.frame.id == 0x7E0 && (s.frame.data[0] >> 4) == 3) fcs.push_back(s);
    if (s.frame.id == 0x7E8 && (s.frame.data[0] >> 4) == 2) cfs.push_back(s);
  }
  // Six of the 103 bytes travel in the first frame and the other 97 need 14 frames of up to seven.
  // With blocks of three, flow control follows the first frame and consecutive frames 3, 6, 9 and
  // 12.
  ASSERT_EQ(cfs.size(), 14u);
  ASSERT_EQ(fcs.size(), 5u);  // after the first frame and after every third CF but the last
  EXPECT_EQ(Bytes(fcs[0].frame.data.begin(), fcs[0].frame.data.begin() + 3), (Bytes{0x30, 3, 5}));
  for (size_t i = 1; i < cfs.size(); ++i) {
    if (i % 3 == 0) continue;  // a new block starts after our flow control
    EXPECT_GE(cfs[i].at - cfs[i - 1].at, std::chrono::microseconds(4500)) << i;
  }
}

TEST(IsoChannel, BoxHonoursTheUnitsWaitBlockSizeAndSeparationTime) {
  IsoRig rig;
  rig.flowFilter(0, kB);
  Spy spy(rig.bus());
  ASSERT_EQ(rig.send(kB, cat({{0x2E, 0x01, 0x00}, fill(100)})), 1);
  auto r = received(rig.untilReceived());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].data, record(0x7E9, {}, {0x6E, 0x01, 0x00}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<Spy::Seen> fcs, cfs;
  for (auto& s : spy.seen()) {
    if (s.frame.id == 0x7E9 && (s.frame.data[0] >> 4) == 3) fcs.push_back(s);
    if (s.frame.id == 0x7E1 && (s.frame.data[0] >> 4) == 2) cfs.push_back(s);
  }
  ASSERT_EQ(cfs.size(), 14u);
  // The 14 frames fill seven blocks exactly, and the last block gets no flow control after it
  // because the message is complete.
  ASSERT_EQ(fcs.size(), 2u + 7u);  // two WAITs, then CTS for each block of two
  EXPECT_EQ(fcs[0].frame.data[0], 0x31);
  EXPECT_EQ(fcs[1].frame.data[0], 0x31);
  EXPECT_EQ(fcs[2].frame.data[0], 0x30);
  EXPECT_LT(fcs[2].at, cfs[0].at);  // nothing sent before the CTS
  // An odd index is the second frame of a block, where the 3 ms separation applies; the step to an
  // even index crosses a flow control instead.
  for (size_t i = 1; i < cfs.size(); i += 2)
    EXPECT_GE(cfs[i].at - cfs[i - 1].at, std::chrono::microseconds(2500)) << i;
}

TEST(IsoChannel, TooManyWaitFramesFailTheBlockingWrite) {
  IsoRig rig;
  rig.flowFilter(0, kB);
  // Unit b sends two WAITs, one more than this limit, so the box gives up the transmit.
  ASSERT_EQ(rig.setConfig(kIso, {{kWftMax, 1}}), 1);
  ASSERT_EQ(rig.send(kB, cat({{0x2E, 0x01, 0x00}, fill(100)}), kFBlocking), 1);
  Bytes status{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The write was taken with 1 and its outcome comes from the poll: 0 while it runs, 0xFF once it
  // has failed. The deadline ends the loop if the status stays 0.
  while (status == Bytes{0} && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = rig.command(kIso, code::kStatusPoll);
  }
  EXPECT_EQ(status, Bytes{0xFF});
  for (const auto& m : rig.settle(kIso, 100)) EXPECT_NE(m.status & 3, 3);  // no TX_DONE
}

TEST(IsoChannel, PaddingErrorWhenTheFilterAsksForPadding) {
  for (bool pad : {false, true}) {
    SCOPED_TRACE(pad);
    IsoRig rig;
    // The answer is 03 41 0D 32 on the bus, four bytes instead of eight. With the flag set this
    // raises status 0x04, yet the message is still delivered whole.
    rig.flowFilter(0, kB, pad ? kFPad : 0);  // unit b does not pad
    ASSERT_EQ(rig.send(kB, {0x01, 0x0D}, pad ? kFPad : 0), 1);
    auto r = received(rig.untilReceived());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, pad ? 0x04 : 0x00);
    EXPECT_EQ(r[0].data, record(0x7E9, {}, {0x41, 0x0D, 0x32}));
  }
}

TEST(IsoChannel, PaddedFramesUseTheVendorPadByte) {
  IsoRig rig;
  rig.flowFilter(0, kA, kFPad);
  ASSERT_EQ(rig.setConfig(kIso, {{0x10001, 0x55}}), 1);
  Spy spy(rig.bus());
  ASSERT_EQ(rig.send(kA, {0x3E, 0x00}, kFPad), 1);
  ASSERT_EQ(received(rig.untilReceived()).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto out = spy.on(0x7E0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].frame.len, 8);
  // The length byte and two data bytes leave room for five pad bytes; without kFPad the frame
  // would end after three, as in PeriodicSingleFrame.
  EXPECT_EQ(out[0].frame.data, (std::array<uint8_t, 8>{0x02, 0x3E, 0x00, 0x55, 0x55, 0x55, 0x55, 0x55}));
}

TEST(IsoChannel, FunctionalRequestAnsweredByTwoUnits) {
  IsoRig rig;
  rig.flowFilter(0, kA);
  rig.flowFilter(1, kB);
  ASSERT_EQ(rig.send(kA, {0x01, 0x00}, 0, 0x7DF), 1);  // a single frame needs no filter of its own
  auto r = received(rig.untilReceived(2));
  ASSERT_EQ(r.size(), 2u);
  // The comparison stops after the PID, because the bitmap behind it depends on the PIDs of each
  // unit.
  EXPECT_EQ(Bytes(r[0].data.begin(), r[0].data.begin() + 6), cat({u32(0x7E8), {0x41, 0x00}}));
  EXPECT_EQ(Bytes(r[1].data.begin(), r[1].data.begin() + 6), cat({u32(0x7E9), {0x41, 0x00}}));
}

TEST(IsoChannel, ResponsePendingBeforeTheAnswer) {
  IsoRig rig;
  rig.flowFilter(0, kA);
  ASSERT_EQ(rig.send(kA, {0x31, 0x01, 0x02, 0x03}), 1);
  // Pending answers count as received messages: pending.31 = 2 gives two of them and the final
  // answer is the third.
  auto all = rig.untilReceived(3);
  ASSERT_EQ(all.at(0).status, 3);  // TX_DONE: the unit has the request
  auto r = received(all);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].data, record(0x7E8, {}, {0x7F, 0x31, 0x78}));
  EXPECT_EQ(r[1].data, record(0x7E8, {}, {0x7F, 0x31, 0x78}));
  EXPECT_EQ(r[2].data, record(0x7E8, {}, {0x71, 0x01, 0x02, 0x03, 0x00}));
  // Two intervals of 30 ms on the bus (in 100 us). The unit counts them from
  // the bus time of the request's end, the box stamps its TX_DONE when its
  // thread runs, a little later: allow for that, but more than one interval.
  EXPECT_GE(r[2].timestamp - all[0].timestamp, 500u);
}

TEST(IsoChannel, SegmentedTransmitNeedsAFlowControlFilter) {
  IsoRig rig;
  // These 13 bytes do not fit a single frame, and without a filter the box does not know on which
  // identifier to expect the flow control.
  EXPECT_EQ(rig.send(kA, cat({{0x2E, 0x01, 0x00}, fill(10)})), 0);
  EXPECT_EQ(rig.send(kA, {0x3E, 0x00}), 1);  // a single frame goes out without one
  EXPECT_EQ(rig.command(kIso, code::kTransmit, {0, 0xE0, 0x07, 0, 0}), Bytes{0});  // no data
  // A filter missing its flow-control message cannot be enabled.
  ASSERT_EQ(rig.command(kIso, code::kFilterPattern, cat({{2, 3, 0}, u32(0x7E8)})), Bytes{0});
  ASSERT_EQ(rig.command(kIso, code::kFilterMask, cat({{2, 3, 0}, u32(0xFFFFFFFF)})), Bytes{0});
  EXPECT_EQ(rig.command(kIso, code::kEnableFilter, {2, 3}), Bytes{0});
  // For a filter part on this handle 1 is the refusal, the reverse of kEnableFilter and kTransmit,
  // where 0 is.
  EXPECT_EQ(rig.command(kIso, code::kFilterPattern, {2, 3}), Bytes{1});  // malformed part
}

TEST(IsoChannel, LoopbackEchoesTheWholeMessageAfterTxDone) {
  IsoRig rig;
  rig.flowFilter(0, kA);
  ASSERT_EQ(rig.setConfig(kIso, {{kLoopback, 1}}), 1);
  const Bytes req = cat({{0x2E, 0x01, 0x00}, fill(10)});
  ASSERT_EQ(rig.send(kA, req), 1);
  auto msgs = rig.untilReceived();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].status, 3);
  EXPECT_EQ(msgs[1].status, 1);
  EXPECT_EQ(msgs[1].data, record(0x7E0, {}, req));
}

TEST(IsoChannel, MixedFormatPassesRawFramesOnTheRawHandle) {
  IsoRig rig;
  rig.flowFilter(0, kA);
  const Bytes raw = cat({{0}, u32(0x7DF), {0x02, 0x01, 0x00, 0, 0, 0, 0, 0}, {8}});
  EXPECT_EQ(rig.command(5, code::kTransmit, raw), Bytes{0});  // mixed format off
  ASSERT_EQ(rig.setConfig(kIso, {{kMixed, 1}}), 1);
  // Raw pass filter for 7E9 on the raw handle, index with the marker bit.
  ASSERT_EQ(rig.command(5, code::kFilterPattern, cat({{0x80, 0}, u32(0x7E9)})), Bytes{1});
  ASSERT_EQ(rig.command(5, code::kFilterMask, {0x80, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}), Bytes{1});
  ASSERT_EQ(rig.command(5, code::kEnableFilter, {0x80, 1}), Bytes{1});
  ASSERT_EQ(rig.command(5, code::kTransmit, raw), Bytes{1});
  auto msgs = rig.waitCount(kIso, 2);
  // Both units answer 7DF; the flow-control filter takes 7E8 and the raw filter 7E9. Both messages
  // land in the queue of kIso, and the raw transmit puts no TX_DONE there, or the count would be
  // three.
  ASSERT_EQ(msgs.size(), 2u);
  // 7E8 through the transport (status 0), 7E9 as a raw frame (0x10) whose
  // record is a CAN one: unpadded 7 bytes and the length as trailer.
  EXPECT_EQ(msgs[0].status, 0x00);
  EXPECT_EQ(Bytes(msgs[0].data.begin(), msgs[0].data.begin() + 6), cat({u32(0x7E8), {0x41, 0x00}}));
  EXPECT_EQ(msgs[1].status, 0x10);
  ASSERT_EQ(msgs[1].data.size(), 4u + 7u + 1u);
  EXPECT_EQ(Bytes(msgs[1].data.begin(), msgs[1].data.begin() + 7), cat({u32(0x7E9), {0x06, 0x41, 0x00}}));
  EXPECT_EQ(msgs[1].data.back(), 7);
}

TEST(IsoChannel, PeriodicSingleFrame) {
  IsoRig rig;
  Spy spy(rig.bus());
  // slot, interval 25 ms, 0, flags, identifier, data
  ASSERT_EQ(rig.command(kIso, code::kStartPeriodic, cat({{2, 25, 0, 0, 0, 0}, u32(0x7DF), {0x3E, 0x80}})), Bytes{1});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(rig.command(kIso, code::kClearPeriodicMsgs), Bytes{1});
  auto seen = spy.on(0x7DF);
  // About eight intervals of 25 ms fit into 200 ms; the wide bounds allow for scheduling delays.
  EXPECT_GE(seen.size(), 5u);
  EXPECT_LE(seen.size(), 12u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].frame.len, 3);
  EXPECT_EQ(seen[0].frame.data[0], 0x02);
  EXPECT_EQ(seen[0].frame.data[1], 0x3E);
}

}  // namespace
