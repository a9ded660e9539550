// One channel used by several threads at once while the receive thread fills
// it: reads racing CLEAR_RX_BUFFER, and two threads commanding one CAN
// channel. Each race runs a few thousand rounds so that the window between
// two steps of the other thread is hit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Protocols.h"
#include "support/ChannelProbe.h"

using namespace probe;

namespace {

constexpr uint8_t kFastBoard = 42;  // reads take the ring without a receive poll
constexpr int kRounds = 3000;

// A received CAN frame (identifier, data, trailer byte 0) whose data bytes
// all equal its size, so a record assembled from the wrong bytes shows.
PASSTHRU_MSG receivedFrame(uint32_t size) {
  PASSTHRU_MSG rec{};
  rec.ProtocolID = 5;
  rec.DataSize = size;
  for (uint32_t i = 4; i + 1 < size; ++i) rec.Data[i] = static_cast<uint8_t>(size);
  return rec;
}

// The message such a frame becomes: the trailer is gone.
bool wellFormed(const PASSTHRU_MSG& m) {
  if (m.ProtocolID != CAN || m.DataSize < 4 || m.DataSize > 11) return false;
  for (uint32_t b = 4; b < m.DataSize; ++b) {
    if (m.Data[b] != m.DataSize + 1) return false;
  }
  return true;
}

TEST(ChannelRaces, ReadsHandOutOnlyWholeRecordsWhileTheRingIsCleared) {
  ChannelProbe<CP_CAN> probe;
  probe.setBoard(kFastBoard);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> corrupt{0}, read{0};

  std::thread receiveThread([&] {
    for (uint32_t i = 0; !stop; ++i) {
      probe.deliver(CMD_RECEIVE, receivedFrame(5 + i % 8), i);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    std::vector<PASSTHRU_MSG> msgs(16);
    while (!stop) {
      uint32_t n = static_cast<uint32_t>(msgs.size());
      try {
        probe.ReadMsgs(msgs.data(), &n, 0);
      } catch (const CErrorException&) {
        // Empty and short reads are answers too; what was handed out counts.
      }
      for (uint32_t k = 0; k < n; ++k) {
        ++read;
        if (!wellFormed(msgs[k]) && ++corrupt == 1) {
          ADD_FAILURE() << "record " << k << " of " << n << ": ProtocolID " << msgs[k].ProtocolID
                        << ", DataSize " << msgs[k].DataSize << ", byte 4 " << int(msgs[k].Data[4]);
        }
      }
    }
  });
  for (int round = 0; round < kRounds || read < kRounds; ++round) {
    probe.ClearRxBuffer();
    std::this_thread::yield();
  }
  stop = true;
  receiveThread.join();
  reader.join();
  EXPECT_GT(read.load(), 0u);
  EXPECT_EQ(corrupt.load(), 0u);
}

TEST(ChannelRaces, TwoThreadsCommandingOneCanChannelKeepTheirOwnAnswers) {
  ChannelProbe<CP_CAN> probe;
  probe.box = [](const Bytes& frame) -> std::optional<Answer> {
    if (frame[frame::kCodeOffset] == CMD_CAN_READ_ERROR_REGISTERS) {
      return Answer{CMD_CAN_READ_ERROR_REGISTERS, {0xE1, 0xE2, 0xE3, 0xE4}};
    }
    return statusAnswer(frame, 1);
  };
  std::atomic<uint32_t> failures{0};
  std::thread setter([&] {
    uint32_t mode = 1;
    for (int i = 0; i < kRounds; ++i) {
      if (failureOf([&] { probe.Ioctl(CAN_SET_MODE, &mode, nullptr); }).code != 0) ++failures;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    uint8_t registers[4] = {};
    const Failure f = failureOf([&] { probe.Ioctl(CAN_READ_ERROR_REGISTERS, nullptr, registers); });
    if (f.code != 0 || Bytes(registers, registers + 4) != Bytes{0xE1, 0xE2, 0xE3, 0xE4}) ++failures;
  }
  setter.join();
  EXPECT_EQ(failures.load(), 0u);
}

}  // namespace
