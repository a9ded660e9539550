// An application talking to the second shipped vehicle
// (sim/scenarios/every-bus.scn) through passthru32.so and linknet.so: one
// exchange on every bus at the rates the file gives, the flash-programming
// unit taking a download, and the faults a scenario can add.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boxsim/simulator.h"
#include "can/can_firmware.h"
#include "support/J2534Client.h"
#include "support/Messages.h"
#include "support/TestEnv.h"
#include "vehicle/ecu.h"
#include "vehicle/vehicle.h"

namespace {

using testenv::Bytes;
using testenv::dataOf;
using testenv::concat;
using testenv::idBytes;
using testenv::msgOf;


// Fixture that runs a simulated vehicle and the real client library against each other. SetUp
// loads the scenario, starts the simulator on a TCP port, writes that port into the test registry
// and opens the device. The helpers then work on channels of this one device: connect first, then
// set pins or addresses, then install a filter, then write and await.
class EveryBus : public testenv::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    open(std::string(QUARVO_SCENARIO_DIR) + "/every-bus.scn");
  }
  void TearDown() override { close(); }

  // The order matters: the scenario must be loaded before the server starts, and the registry
  // entry needs the port that startTcp returns. The optional extra text is a CAN scenario loaded
  // after the file. An ASSERT that fails here leaves just this method, not the test that called
  // it.
  void open(const std::string& scenarioFile, const std::string& extra = "") {
    sim_ = std::make_unique<boxsim::Simulator>();
    std::string error;
    ASSERT_TRUE(sim_->loadScenarioFile(scenarioFile, &error)) << error;
    if (!extra.empty()) {
      ASSERT_TRUE(sim_->can().loadScenario(extra, &error)) << error;
    }
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    const uint16_t port = sim_->startTcp("127.0.0.1", 0);
    ASSERT_NE(port, 0);
    auto device = machineKey("Software\\PassThruSupport.04.04\\Every Bus");
    device.setString("FunctionLibrary", "/opt/quarvo/passthru32.so");
    auto parameter = device.createSub("Parameter");
    parameter.setString("Interface", "DEFAULT");
    parameter.setString("Data Link Layer", testenv::libraryPath("linknet.so"));
    parameter.setString("IP Address", "127.0.0.1");
    parameter.setDword("Tk Port", port);
    parameter.setString("BC", "42");
    api_ = std::make_unique<testenv::J2534Client>();
    ASSERT_EQ(api_->Open(nullptr, &device_), 0) << api_->lastError();
  }
  // Shuts down from the client towards the simulator, so the box is still there to answer while
  // the device closes. Zeroing device_ makes a second call harmless, which matters because a test
  // may close and reopen before TearDown closes again. It also covers an Open that gave no device.
  void close() {
    if (api_ && device_ != 0) {
      EXPECT_EQ(api_->Close(device_), 0);
    }
    device_ = 0;
    api_.reset();
    sim_.reset();
  }

  uint32_t connect(uint32_t protocol, uint32_t flags, uint32_t baud) {
    uint32_t ch = 0;
    // EXPECT is used because gtest's ASSERT macros need a function returning void. If Connect
    // fails without setting ch, the caller gets 0.
    EXPECT_EQ(api_->Connect(device_, protocol, flags, baud, &ch), 0) << protocol << ": " << api_->lastError();
    return ch;
  }
  int32_t setConfig(uint32_t ch, uint32_t parameter, uint32_t value) {
    SCONFIG cfg{parameter, value};
    SCONFIG_LIST list{1, &cfg};
    return api_->Ioctl(ch, SET_CONFIG, &list, nullptr);
  }
  void passFilter(uint32_t ch, uint32_t protocol, const Bytes& mask, const Bytes& pattern, uint32_t flags = 0) {
    // A message passes when its leading bytes, combined with the mask, equal the pattern. The
    // flags go into both messages, so a 29-bit filter has to be given CAN_29BIT_ID here.
    PASSTHRU_MSG m = msgOf(protocol, flags, mask), p = msgOf(protocol, flags, pattern);
    uint32_t f = 0;
    ASSERT_EQ(api_->StartMsgFilter(ch, PASS_FILTER, &m, &p, nullptr, &f), 0) << api_->lastError();
  }
  void flowControl(uint32_t ch, uint32_t rx, uint32_t tx, uint32_t flags = 0) {
    // The mask covers all four identifier bytes, so just answers from rx match. The third message
    // holds the identifier tx under which this side sends its requests and flow control.
    PASSTHRU_MSG m = msgOf(ISO15765, flags, {0xFF, 0xFF, 0xFF, 0xFF}), p = msgOf(ISO15765, flags, idBytes(rx)),
                 f = msgOf(ISO15765, flags, idBytes(tx));
    uint32_t filter = 0;
    ASSERT_EQ(api_->StartMsgFilter(ch, FLOW_CONTROL_FILTER, &m, &p, &f, &filter), 0) << api_->lastError();
  }
  int32_t write(uint32_t ch, const PASSTHRU_MSG& msg, uint32_t timeout = 2000) {
    // WriteMsgs takes a pointer to a modifiable message, hence the copy of the const argument.
    PASSTHRU_MSG copy = msg;
    uint32_t n = 1;
    return api_->WriteMsgs(ch, &copy, &n, timeout);
  }
  // The first received message (no echo, no indication) whose data start
  // with prefix, within windowMs.
  std::optional<PASSTHRU_MSG> await(uint32_t ch, const Bytes& prefix, uint32_t windowMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    while (std::chrono::steady_clock::now() < end) {
      PASSTHRU_MSG m{};
      // The count is both input and output, so it has to be set to 1 again before each read.
      uint32_t n = 1;
      // The return code is ignored on purpose: an empty buffer after 50 ms is normal while
      // waiting, and n tells whether a message came. Messages that do not match are consumed and
      // lost, so await the answers in the order they arrive.
      api_->ReadMsgs(ch, &m, &n, 50);
      if (n == 1 && (m.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE)) == 0 && m.DataSize >= prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), m.Data))
        return m;
    }
    return std::nullopt;
  }
  // One ISO 15765 request and its answer on the channel.
  std::optional<PASSTHRU_MSG> request(uint32_t ch, uint32_t tx, uint32_t rx, const Bytes& service,
                                      const Bytes& answerPrefix, uint32_t flags = 0) {
    if (write(ch, msgOf(ISO15765, flags, concat(idBytes(tx), service))) != 0) {
      // Reports the failure without ASSERT, which cannot be used in a function that returns a
      // value. The caller gets the same empty result as after a timeout.
      ADD_FAILURE() << "write: " << api_->lastError();
      return std::nullopt;
    }
    return await(ch, concat(idBytes(rx), answerPrefix));
  }

  std::unique_ptr<boxsim::Simulator> sim_;
  std::unique_ptr<testenv::J2534Client> api_;
  uint32_t device_ = 0;
};

TEST_F(EveryBus, AnExchangeOnEveryBus) {
  {
    SCOPED_TRACE("CAN1: gateway, block size 8 and STmin 2 ms on our segmented request");
    const uint32_t ch = connect(ISO15765, 0, 500000);
    flowControl(ch, 0x7E8, 0x7E0);
    EXPECT_TRUE(request(ch, 0x7E0, 0x7E8, {0x09, 0x02}, {0x49, 0x02, 0x01, 'Q', 'Z', 'V', '1'}));
    // The request is 3 + 100 = 103 bytes long. The first frame takes 6 of them, and the other 97
    // need 14 consecutive frames of up to 7 bytes. With block size 8 the sender must therefore
    // stop after 8 frames and wait for a second flow control.
    Bytes write{0x2E, 0xF1, 0xA0};
    for (int i = 0; i < 100; ++i) write.push_back(static_cast<uint8_t>(i));
    EXPECT_TRUE(request(ch, 0x7E0, 0x7E8, write, {0x6E, 0xF1, 0xA0}));
    EXPECT_EQ(api_->Disconnect(ch), 0);
  }
  {
    SCOPED_TRACE("CAN2 at 250 kbit/s: chassis, 29-bit, on the second controller");
    const uint32_t ch = connect(CAN_CH1, CAN_29BIT_ID, 250000);
    passFilter(ch, CAN_CH1, {0xFF, 0xFF, 0xFF, 0xFF}, idBytes(0x18DAF130), CAN_29BIT_ID);
    // On a raw CAN channel the library adds no transport layer, so the test writes the length byte
    // 0x02 and the padding itself, and the expected answer starts with its own length byte 0x03.
    ASSERT_EQ(write(ch, msgOf(CAN_CH1, CAN_29BIT_ID, concat(idBytes(0x18DB33F1), {0x02, 0x01, 0x0D, 0, 0, 0, 0, 0}))), 0)
        << api_->lastError();
    EXPECT_TRUE(await(ch, concat(idBytes(0x18DAF130), {0x03, 0x41, 0x0D, 0x28})));
    EXPECT_EQ(api_->Disconnect(ch), 0);
  }
  {
    SCOPED_TRACE("SWCAN: door");
    const uint32_t ch = connect(SW_CAN_PS, 0, 33333);
    // The pins are chosen before the filter and the write, because a pin-switched channel refuses
    // other work until one is selected.
    ASSERT_EQ(setConfig(ch, J1962_PINS, 0x0100), 0) << api_->lastError();
    passFilter(ch, SW_CAN_PS, {0xFF, 0xFF, 0xFF, 0xFF}, idBytes(0x7EA));
    ASSERT_EQ(write(ch, msgOf(SW_CAN_PS, 0, concat(idBytes(0x7E2), {0x02, 0x01, 0x0D, 0, 0, 0, 0, 0}))), 0)
        << api_->lastError();
    EXPECT_TRUE(await(ch, concat(idBytes(0x7EA), {0x03, 0x41, 0x0D, 0x28})));
    EXPECT_EQ(api_->Disconnect(ch), 0);
  }
  {
    SCOPED_TRACE("K-line: kwp, fast init and KWP 2000 raw answers");
    const uint32_t ch = connect(ISO14230, 0, 10400);
    passFilter(ch, ISO14230, {0x00, 0xFF, 0xFF}, {0x00, 0xF1, 0x11});  // any length, from 11 to us
    PASSTHRU_MSG start = msgOf(ISO14230, 0, {0x81, 0x11, 0xF1, 0x81});
    PASSTHRU_MSG out{};
    ASSERT_EQ(api_->Ioctl(ch, FAST_INIT, &start, &out), 0) << api_->lastError();
    EXPECT_EQ(dataOf(out), (Bytes{0x83, 0xF1, 0x11, 0xC1, 0xEF, 0x8F}));
    PASSTHRU_MSG m = msgOf(ISO14230, 0, {0x82, 0x11, 0xF1, 0x1A, 0x90});
    ASSERT_EQ(write(ch, m), 0) << api_->lastError();
    // 0x93 is the format byte 0x80 plus a length of 19: the two bytes 5A 90 and 17 characters of
    // the identification.
    auto answer = await(ch, {0x93, 0xF1, 0x11, 0x5A, 0x90, 'Q', 'Z', 'V'});
    EXPECT_TRUE(answer);
    EXPECT_EQ(api_->Disconnect(ch), 0);
  }
  {
    SCOPED_TRACE("J1850 VPW in 4x mode: pcm");
    const uint32_t ch = connect(J1850VPW, 0, 41600);
    passFilter(ch, J1850VPW, {0xFF}, {0x48});
    ASSERT_EQ(write(ch, msgOf(J1850VPW, 0, {0x68, 0x6A, 0xF1, 0x01, 0x0D})), 0) << api_->lastError();
    EXPECT_TRUE(await(ch, {0x48, 0x6B, 0x10, 0x41, 0x0D, 0x28}));
    EXPECT_EQ(api_->Disconnect(ch), 0);
  }
  {
    SCOPED_TRACE("J1850 PWM: abs");
    const uint32_t ch = connect(J1850PWM, 0, 41600);
    ASSERT_EQ(setConfig(ch, NODE_ADDRESS, 0xF1), 0) << api_->lastError();
    // The answer is addressed to the functional address 0x6B and not to our node 0xF1, so the
    // address must be in the lookup table for the channel to receive it.
    Bytes targets{0x6B};
    SBYTE_ARRAY add{1, targets.data()};
    ASSERT_EQ(api_->Ioctl(ch, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &add, nullptr), 0) << api_->lastError();
    passFilter(ch, J1850PWM, {0xFF, 0xFF}, {0x41, 0x6B});
    ASSERT_EQ(write(ch, msgOf(J1850PWM, 0, {0x61, 0x6A, 0xF1, 0x01, 0x0D})), 0) << api_->lastError();
    EXPECT_TRUE(await(ch, {0x41, 0x6B, 0x28, 0x41, 0x0D, 0x28}));
    EXPECT_EQ(api_->Disconnect(ch), 0);
  }
  {
    SCOPED_TRACE("SCI A transmission: tcm");
    const uint32_t ch = connect(SCI_A_TRANS, 0, 7812);
    // A zero mask with a zero pattern matches whatever the first byte is.
    passFilter(ch, SCI_A_TRANS, {0x00}, {0x00});
    ASSERT_EQ(write(ch, msgOf(SCI_A_TRANS, 0, {0x01, 0x05})), 0) << api_->lastError();
    EXPECT_TRUE(await(ch, {0x41, 0x05, 0x78}));
    EXPECT_EQ(api_->Disconnect(ch), 0);
  }
}

// A flashing application's session with the programming unit: 10 02, then
// RequestDownload, TransferData blocks of the size the unit announces
// (its flow control: block size 32), RequestTransferExit.
TEST_F(EveryBus, FlashProgrammingThroughTheLibrary) {
  const uint32_t ch = connect(ISO15765, 0, 500000);
  flowControl(ch, 0x7EB, 0x7E3);
  ASSERT_TRUE(request(ch, 0x7E3, 0x7EB, {0x10, 0x02}, {0x50, 0x02}));
  constexpr uint32_t kSize = 20000;
  Bytes image(kSize);
  // The product alone repeats after 256 bytes. Adding i >> 8 makes neighbouring pages differ
  // (image[0] is 0, image[256] is 1), so a swapped or lost page shows up in the comparison.
  for (uint32_t i = 0; i < kSize; ++i) image[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  // The size goes out as four bytes, 00 00 4E 20 for 20000. Just the lower two are computed, so
  // kSize must stay below 65536; a larger constant would not compile in this braced list.
  auto accepted = request(ch, 0x7E3, 0x7EB,
                          {0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, kSize >> 8, kSize & 0xFF},
                          {0x74, 0x20});
  ASSERT_TRUE(accepted);
  // Bytes 0 to 3 are the identifier, 4 and 5 the 74 20, and 6 and 7 the largest block length. That
  // length includes the service byte and the counter, hence the 2 subtracted: 4095 - 2 = 4093.
  const size_t block = (size_t{accepted->Data[6]} << 8 | accepted->Data[7]) - 2;
  EXPECT_EQ(block, 4093u);
  uint8_t counter = 1;
  // 20000 bytes make five transfers, four of 4093 bytes and a last one of 3628, which the std::min
  // below cuts to size. The counter starts at 1 and must come back in each answer.
  for (size_t at = 0; at < image.size(); at += block, ++counter) {
    Bytes transfer{0x36, counter};
    transfer.insert(transfer.end(), image.begin() + static_cast<long>(at),
                    image.begin() + static_cast<long>(std::min(image.size(), at + block)));
    ASSERT_TRUE(request(ch, 0x7E3, 0x7EB, transfer, {0x76, counter})) << "block " << int(counter);
  }
  ASSERT_TRUE(request(ch, 0x7E3, 0x7EB, {0x37}, {0x77}));
  boxsim::vehicle::Ecu* flasher = sim_->can().vehicle().ecu("flasher");
  ASSERT_NE(flasher, nullptr);
  EXPECT_EQ(flasher->downloads(), 1u);
  EXPECT_EQ(flasher->flashImage(), image);
}

// Faults a scenario adds to a bus or a unit, seen by the application.
TEST_F(EveryBus, FaultsFromTheScenario) {
  struct Case {
    const char* what;
    const char* can;  // CAN part of the vehicle
    bool answered;           // a single-frame OBD request afterwards
    const char* writeError;  // of a segmented request; nullptr: it passes
  };
  const Case cases[] = {
      {"silent unit", "[ecu u]\nrequest = 7E0\nresponse = 7E8\npid.0D = 28\nsilent = yes\n", false, nullptr},
      {"late unit (600 ms)", "[ecu u]\nrequest = 7E0\nresponse = 7E8\npid.0D = 28\nlate = 600\n", true, nullptr},
      {"error frames on the bus: sent again",
       "[bus CAN1]\nerrorFrames = 3\n[ecu u]\nrequest = 7E0\nresponse = 7E8\npid.0D = 28\n", true, nullptr},
      {"FC.OVERFLOW", "[ecu u]\nrequest = 7E0\nresponse = 7E8\npid.0D = 28\noverflow = yes\n", true,
       "ISO15765 : could not tx blocked message"},
      {"no flow control", "[ecu u]\nrequest = 7E0\nresponse = 7E8\npid.0D = 28\nflowControl = no\n", true,
       "ISO15765 : could not tx blocked message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case restarts simulator and client, so the fault of one case cannot reach the next.
    // SetUp has already opened a pair, which is why closing comes first.
    close();
    open(std::string(QUARVO_SCENARIO_DIR) + "/every-bus.scn", c.can);
    const uint32_t ch = connect(ISO15765, 0, 500000);
    flowControl(ch, 0x7E8, 0x7E0);
    // Taken before the first write, so the time checked for the late unit spans both requests.
    const auto start = std::chrono::steady_clock::now();
    // A segmented request (it meets the unit's flow control), then OBD.
    Bytes longer{0x31, 0x01, 0xFF, 0x00};
    // With these the request has 24 bytes, more than the 7 of a single frame, so the library has
    // to wait for the unit's flow control.
    for (int i = 0; i < 20; ++i) longer.push_back(static_cast<uint8_t>(i));
    const int32_t rc = write(ch, msgOf(ISO15765, 0, concat(idBytes(0x7E0), longer)), 3000);
    if (c.writeError) {
      EXPECT_EQ(rc, int32_t(ERR_FAILED));
      EXPECT_EQ(api_->lastError(), c.writeError);
    } else {
      EXPECT_EQ(rc, 0) << api_->lastError();
    }
    // Two data bytes fit into a single frame, which needs no flow control. That is why the units
    // with overflow or without flow control still answer here, even after the segmented write
    // failed.
    ASSERT_EQ(write(ch, msgOf(ISO15765, 0, concat(idBytes(0x7E0), {0x01, 0x0D}))), 0) << api_->lastError();
    // The silent unit is given just 800 ms, since that case has to sit out the whole window. The
    // late unit answers well within 3000 ms.
    auto answer = await(ch, concat(idBytes(0x7E8), {0x41, 0x0D, 0x28}), c.answered ? 3000 : 800);
    EXPECT_EQ(answer.has_value(), c.answered);
    if (std::string(c.what).rfind("late", 0) == 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    }
    if (std::string(c.what).rfind("error frames", 0) == 0) {
      // The error frames must really have happened; the successful writes alone would not show
      // that anything was repeated.
      EXPECT_GE(sim_->can().bus("CAN1")->errorFrames(), 3u);
    }
  }
}

}  // namespace
