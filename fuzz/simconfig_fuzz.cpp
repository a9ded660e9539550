// The simulator's settings file (a file the user writes): applied or refused
// with the line named, never half-understood.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "boxsim/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  boxsim::BoxConfig config;
  std::string error;
  if (!boxsim::applyConfigText(text, &config, &error) && error.rfind("line ", 0) != 0) std::abort();
  return 0;
}
