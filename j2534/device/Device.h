// CDevice: one opened vehicle interface. Finds its registry key, binds the
// data link layer, runs the receive thread and performs the device-level
// commands (handle 0). Owns its channel list, the device-wide periodic table,
// the link binding and the device answer ring.
//
// Every device-level command runs under the device's command lock: commands
// share one answer ring, so two of them must never overlap. All operations
// throw CErrorException on failure; none of them is called by the receive
// thread (which only calls the IRxRouter side).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>

#include "channel/ChannelList.h"
#include "device/CommInterface.h"
#include "channel/PeriodicStock.h"
#include "transport/RingBuffer.h"
#include "transport/RxDivider.h"
#include "j2534.h"
#include "link/HwSwInfo.h"
#include "platform/filelock.h"
#include "platform/sync.h"

class CError;

class CDevice : public IRxRouter {
 public:
  static constexpr const char* kRegistryRoot = "Software\\PassThruSupport.04.04";
  static constexpr uint32_t kAnswerRingSize = 1048576;
  static constexpr uint32_t kPeriodicSlots = 10;
  static constexpr uint32_t kDefaultBlockSize = 64;
  static constexpr int kOpenTries = 3;

  CDevice(uint32_t deviceId, CError& error);
  ~CDevice() override;
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  uint32_t id() const { return id_; }
  bool notConnected() const { return notConnected_.load(); }
  void markNotConnected() { notConnected_.store(true); }

  // Open sequence, in the order PassThruOpen calls them.
  void retrieveRegPath(const char* pName);
  void initialise();
  void isDeviceConnected(int tries);
  void softReset();
  void initSerialBlocksize();
  void readHardwareInfo();

  // Device-level commands.
  std::string firmwareVersion();                   // command 0x06
  std::pair<uint16_t, uint16_t> usedResources();   // command 0x2D
  uint8_t startProtocol(uint8_t handle, uint32_t connectFlags, bool pinSwitched);  // 0x19
  void stopProtocol(uint8_t handle);                                               // 0x1A
  // PassThruSetProgrammingVoltage: the pin and voltage rules, then command 0x1B.
  void programmingVoltage(uint32_t pin, uint32_t voltage);
  uint32_t readVbatt();        // with the "VBATT Offset" added
  uint32_t readProgVoltage();
  uint32_t readVbattPin1();
  void selftest(uint32_t number, uint8_t* output);  // 4128 bytes
  void traceInfo(char* output);
  void hardwareInfo(uint32_t item, char* output);    // output of at least 80 bytes
  bool firmwareFileVersion(char* buffer);

  // Stops the receive thread within 1000 ms; false when it did not stop.
  bool stopRxThread();

  // PassThruClose: every channel is closed at once (its readers wake, its
  // protocol stops in the box); the rest goes with the last user of the
  // device. Blocks for the stop commands, bounded by one command time-out.
  void close();
  // From now on the stop commands of this device wait, all together, no
  // longer than one command time-out (PassThruClose calls it first).
  void beginClose();

  // Configuration read from the registry.
  const std::string& keyPath() const { return keyPath_; }
  bool j1699() const { return j1699_; }
  int32_t vbattOffset() const { return vbattOffset_; }
  bool kLineRangeCheckOff() const { return kLineRangeCheckOff_; }
  uint32_t readMinTimeout() const { return readMinTimeout_; }
  uint32_t serialBlockSize() const { return serialBlockSize_; }
  uint8_t board() const { return board_; }
  uint8_t revision() const { return revision_; }
  int32_t programmingPin() const { return programmingPin_; }

  CChannelList& channels() { return channels_; }
  CPeriodicStock& periodic() { return periodic_; }
  CCommInterface& link() { return link_; }

  // IRxRouter, called on the receive thread.
  void deviceAnswer(const PASSTHRU_MSG& rec) override;
  bool channelRecord(uint8_t handle, uint8_t type, const PASSTHRU_MSG& rec,
                     uint32_t secondTimestampUs) override;
  // The link lost the box: the device is marked not connected and every
  // waiting read wakes to say so.
  void linkLost() override;

 private:
  std::string findDeviceKey(const std::string& ownFileName);
  void readOpenSettings();
  // Refuses a device that is open already, in this process or another one.
  void lockAgainstSecondOpen(const std::string& keyName, const char* pName);
  void requireLink(const char* traceText) const;
  // Clears the answer ring and sends a device frame; false when the link
  // took fewer bytes than the frame; throws ERR_DEVICE_NOT_CONNECTED when the
  // box is gone (writeWholeFrame). Command lock held.
  bool send(uint8_t code, const uint8_t* payload = nullptr, uint16_t n = 0);
  // Waits up to timeoutMs for an answer of this type; others are dropped.
  bool awaitAnswer(uint8_t type, uint32_t timeoutMs, PASSTHRU_MSG& rec);
  uint32_t readValue(uint8_t code);  // executor, 1000 ms, DataSize 4

  const uint32_t id_;
  CError& error_;
  std::atomic<bool> notConnected_{false};
  std::atomic<bool> closing_{false};
  std::atomic<uint32_t> closeDeadline_{0};  // tick; read once closing_ is set

  int32_t vbattOffset_ = 0;
  bool kLineRangeCheckOff_ = false;
  uint32_t readMinTimeout_ = 0;
  int32_t programmingPin_ = -1;
  uint8_t board_ = 0;
  uint8_t revision_ = 0;
  bool j1699_ = false;
  uint32_t serialBlockSize_ = kDefaultBlockSize;
  HwSwInfo hwInfo_{};
  std::string keyPath_;
  std::string modulesPath_;

  // Destroyed in reverse: the receive thread first, the link last but one,
  // the in-use lock last.
  std::optional<plat::FileLock> inUse_;
  CPeriodicStock periodic_;
  CCommInterface link_;
  CRingBuffer answers_;
  CChannelList channels_;
  std::unique_ptr<plat::Event> answerEvent_;
  std::unique_ptr<plat::Event> initiated_;
  std::unique_ptr<CRxDivider> rx_;
  std::mutex commandLock_;
};
