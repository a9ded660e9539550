// The compiled-in default scenario; keep it equal to sim/scenarios/default.scn
// (a test compares them).
#include "vehicle/scenario.h"

namespace boxsim::vehicle {

// The string is built on the first call, which C++ makes safe when several threads arrive at once,
// and the returned reference stays valid until the program ends.
const std::string& defaultScenarioText() {
  // The scn delimiter lets quotes and parentheses stand in the text unescaped. Lines starting with
  // # belong to the string, so editing one changes what the test compares. The text starts right
  // after the opening parenthesis, without a blank line. For did.F1A0, one service byte, two
  // identifier bytes and 4092 data bytes make the 4095.
  static const std::string text = R"scn(# The default vehicle of the box simulator.
#
# CAN1 (500 kbit/s) carries two OBD-II units with 11-bit identifiers, a
# 29-bit unit and a unit with extended addressing; CAN2 carries one more
# unit for the second CAN controller. All units answer the OBD-II
# functional request of their identifier size.

[bus CAN1]
bitrate = 500000

[bus CAN2]
bitrate = 500000

[ecu engine]
bus = CAN1
request = 7E0
response = 7E8
functional = 7DF
vin = "QZV1SIM0000000001"
pid.01 = 00 07 65 00     # monitor status: MIL off, no trouble codes
pid.05 = 7B              # coolant 83 C
pid.0C = 1A F8           # 1726 rpm
pid.0D = 32              # 50 km/h
pid.11 = 40              # throttle 25 %
did.F190 = "QZV1SIM0000000001"
did.F187 = "SIM-ENG-0001"
did.F1A0 = fill 4092     # a 4095-byte answer
pending.31 = 2           # routine control: two "response pending" first
seed = 3A5C

[ecu transmission]
bus = CAN1
request = 7E1
response = 7E9
functional = 7DF
pid.01 = 00 07 65 00
pid.0D = 32
did.F187 = "SIM-TCU-0001"

[ecu body]
bus = CAN1
request = 18DA10F1
response = 18DAF110
functional = 18DB33F1
pid.01 = 00 07 65 00
pid.0D = 32
did.F187 = "SIM-BCM-0001"

[ecu gateway]
bus = CAN1
request = 6F1
response = 640
requestAddress = 40
responseAddress = F1
did.F187 = "SIM-GW-0001"
did.F1A1 = fill 300

[ecu chassis]
bus = CAN2
request = 7E0
response = 7E8
functional = 7DF
pid.0D = 32
did.F187 = "SIM-CHS-0001"
)scn";
  return text;
}

}  // namespace boxsim::vehicle
