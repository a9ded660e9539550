// The update's connection over RS-232: the port opened exclusively at
// 115200 baud 8N1 without handshake, DTR and RTS off; reads bounded by 20 ms
// between bytes and 1 ms per byte plus 1000 ms in all. The flash programmer
// comes through the microcontroller's bootstrap loader (the serial link's
// bootstrap with fixed settings); each sub-command travels in checked blocks
// answered ACK, NAK or BUSY, and the answer comes back in blocks the tool
// acknowledges.
#pragma once

#include <memory>

#include "ProgrammerLink.h"
#include "platform/serial.h"

namespace blupdate {

class SerialLink final : public ProgrammerLink {
 public:
  static constexpr size_t kBlockData = 64;
  static constexpr int kMaxBlockErrors = 3;  // NAKs, silences, other bytes: a block goes out 4 times at most
  static constexpr int kMaxBusy = 20;        // BUSY answers for one block

  // nullptr with *error when the port cannot be opened or set up.
  static std::unique_ptr<SerialLink> open(unsigned comPort, std::string* error);

  std::optional<LoaderIdentity> identify() override;
  Protection protection() const override { return Protection::Unknown; }
  bool startProgrammer(const UpdateFiles& files, std::string* error) override;
  std::optional<SubAnswer> command(uint8_t sub, std::span<const uint8_t> data) override;
  void finish() override;
  std::string describe() const override;

 private:
  explicit SerialLink(unsigned comPort) : number_(comPort) {}
  bool sendFrame(const std::vector<uint8_t>& frame);
  std::optional<std::vector<uint8_t>> readFrame();
  int readByte();

  unsigned number_;
  plat::serial::Port port_;
  plat::serial::Timeouts timeouts_;
};

}  // namespace blupdate
