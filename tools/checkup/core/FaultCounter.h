// The process-wide fault counter behind faultCount(); only the five-baud
// test raises it.
#pragma once

namespace checkup {
void addFault();
}  // namespace checkup
