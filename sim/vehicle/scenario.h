// The simulated vehicle as a scenario: buses and the control units on them.
// Read from a small INI-like text (format in sim/README.md); a default
// scenario is compiled in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace boxsim::vehicle {

struct BusSpec {
  std::string name;  // CAN1, CAN2, SWCAN
  uint32_t bitRate = 500000;
};

struct EcuSpec {
  std::string name;
  std::string bus = "CAN1";
  uint32_t requestId = 0;   // physical requests from the tester
  uint32_t responseId = 0;  // our answers (also to functional requests)
  std::optional<uint32_t> functionalId;
  bool extendedIds = false;  // 29-bit identifiers
  // Extended addressing: the first data byte addresses the receiver.
  std::optional<uint8_t> requestAddress;   // our own address in requests
  std::optional<uint8_t> responseAddress;  // the tester's address in answers
  bool padding = true;
  uint8_t padByte = 0xAA;
  // The flow control we send for segmented requests.
  uint8_t blockSize = 0;
  uint8_t stmin = 0;
  uint32_t waitFrames = 0;  // FC.WAIT frames before CTS
  std::map<uint8_t, std::vector<uint8_t>> pids;   // service 01
  std::string vin;                                 // service 09 PID 02
  std::map<uint16_t, std::vector<uint8_t>> dids;  // services 22 / 2E
  std::map<uint8_t, uint32_t> pending;            // service -> 7F xx 78 answers first
  uint32_t pendingIntervalMs = 50;
  std::optional<uint16_t> seed;  // service 27 with this seed; key = seed XOR 0xFFFF
};

struct Scenario {
  std::vector<BusSpec> buses;
  std::vector<EcuSpec> ecus;
};

// Parses a scenario. On failure returns false with *error as
// "line N: what is wrong" (N counts from 1); *out is then unchanged.
bool parseScenario(const std::string& text, Scenario* out, std::string* error);
bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error);

// The compiled-in scenario (the same text as sim/scenarios/default.scn).
const std::string& defaultScenarioText();
Scenario defaultScenario();

}  // namespace boxsim::vehicle
