// CFirmwareLoader: the box's start over its serial line before the block
// protocol runs: reset pulse, life sign, identification exchange, and the
// download through the microcontroller's bootstrap loader in three stages
// (first-stage loader, second-stage loader, firmware into RAM or flash).
//
// Every member blocks (bounded by the time-outs of each step), returns
// success or failure, and traces what failed. The port is the caller's and
// must be open and configured; the loader only sets its modem lines and
// read time-outs. The loader talks to the port through a LoaderLine, so a
// test or a fuzz target can hand it a box's answers from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/FWVersion.h"
#include "link/HwSwInfo.h"
#include "link/IntelHex.h"
#include "LoaderLine.h"
#include "platform/serial.h"

namespace linkserial {

struct LoaderSettings {
  uint32_t resetType = 0;
  uint32_t bootBlockSize = 230;
  uint32_t bootWait = 20;
  uint32_t lifeSignTimeout = 3000;
  plat::serial::Timeouts timeouts;  // the port's time-outs as configured
  // How the image sent through the loader's command shell is read.
  linklayer::hex::Policy firmwarePolicy = linklayer::hex::Policy::serialFirmware();
};

class CFirmwareLoader {
 public:
  CFirmwareLoader(plat::serial::Port& port, LoaderSettings settings);
  // Over any line; the line stays the caller's and must outlive the loader.
  CFirmwareLoader(LoaderLine& line, LoaderSettings settings);

  // DTR and RTS set, 10 ms, both cleared.
  bool ResetPulse();
  // Sends 55 and waits 100 ms for AA, up to timeoutMs / 100 times.
  bool WaitLifeSign(uint32_t timeoutMs);
  // The identification exchange; fills *info.
  bool ReadHwSwInfo(HwSwInfo* info);

  // Resets into the bootstrap loader and sends the first stage.
  bool EnterBootstrap(const std::string& bootFile1);
  // Sends the second stage (RAM or flash loader) and starts it.
  bool SendSecondStage(const std::string& bootFile2);
  // Transfers the firmware (flash: erase first, each block acknowledged).
  bool TransferFirmware(const std::string& firmwareFile, bool flash);

  // Byte-level access, public for the loader's callers and tests.
  bool Send(const uint8_t* data, size_t n);
  bool SendByte(uint8_t b) { return Send(&b, 1); }
  // Reads n bytes, waiting at most waitMs (and no longer than the port's
  // own read time-outs allow); returns the count got.
  size_t Receive(uint8_t* out, size_t n, uint32_t waitMs);
  // One byte within waitMs; -1 when none came.
  int ReceiveByte(uint32_t waitMs);

  static constexpr uint32_t kAnswerMs = 2000;
  static constexpr uint32_t kAckMs = 1500;
  static constexpr uint32_t kIdentBlockMs = 3000;
  static constexpr uint32_t kEraseMs = 480000;
  static constexpr uint32_t kEraseReadConstantMs = 480100;

 private:
  bool expectByte(uint8_t wanted, uint32_t waitMs, const char* step);
  bool sendFirmwareBlock(uint32_t address, const std::vector<uint8_t>& data, bool flash);

  std::unique_ptr<PortLine> ownLine_;  // set when built over a port
  LoaderLine& line_;
  LoaderSettings s_;
};

}  // namespace linkserial
