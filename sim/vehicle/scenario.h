// The simulated vehicle as a scenario: every bus (CAN1, CAN2, SWCAN, KLINE,
// VPW, PWM, SCI) with its rate and the control units on it. Read from a
// small INI-like text (format in sim/README.md); the default vehicle is
// sim/scenarios/default.scn, compiled in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "j1850/j1850_unit.h"
#include "kline/kline_unit.h"
#include "sci/sci_unit.h"

namespace boxsim::vehicle {

struct BusSpec {
  std::string name;  // CAN1, CAN2, SWCAN, KLINE, VPW, PWM, SCI
  uint32_t bitRate = 500000;  // units without a rate of their own run at it
  uint32_t errorFrames = 0;   // CAN: the next frames end in error frames (fault)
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
  bool overflow = false;     // FC.OVERFLOW to every segmented request
  bool flowControl = true;   // false: no flow control at all
  uint32_t stopAfterFrames = 0;  // fault: answers stop after this many consecutive frames
  uint32_t bitRate = 0;      // its controller's rate; 0: the bus's
  std::map<uint8_t, std::vector<uint8_t>> pids;   // service 01
  std::string vin;                                 // service 09 PID 02
  std::map<uint16_t, std::vector<uint8_t>> dids;  // services 22 / 2E
  std::map<uint8_t, uint32_t> pending;            // service -> 7F xx 78 answers first
  uint32_t pendingIntervalMs = 50;
  std::optional<uint16_t> seed;  // service 27 with this seed; key = seed XOR 0xFFFF
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> raw;  // request -> answer, first
  std::optional<uint32_t> flashBytes;  // programming: takes a download of up to this size
  // Faults: never answers; answers this much later.
  bool silent = false;
  uint32_t lateMs = 0;
};

struct Scenario {
  std::vector<BusSpec> buses;
  std::vector<EcuSpec> ecus;  // on CAN1, CAN2, SWCAN
  // Units on the low-speed lines (their rate 0: the line's).
  std::vector<kline::UnitConfig> kline;
  std::vector<j1850::UnitConfig> vpw, pwm;
  std::vector<sci::UnitConfig> sci;

  const BusSpec* bus(const std::string& name) const;
};

// Parses a scenario. On failure returns false with *error as
// "line N: what is wrong" (N counts from 1); *out is then unchanged.
bool parseScenario(const std::string& text, Scenario* out, std::string* error);
bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error);

// Applies one fault of the command line to a scenario:
//   silent:UNIT          the unit never answers
//   late:UNIT:MS         the unit answers MS later
//   broken-byte:UNIT:N   a K-line unit sends byte N of every answer broken
//   error-frames:BUS:N   the next N frames on a CAN bus end in error frames
// False with *error for an unknown fault, unit or bus, or a bad number.
bool applyFault(Scenario& scenario, const std::string& spec, std::string* error);

// The compiled-in scenario (the same text as sim/scenarios/default.scn).
const std::string& defaultScenarioText();
Scenario defaultScenario();

}  // namespace boxsim::vehicle
