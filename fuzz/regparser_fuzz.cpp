// Parses arbitrary bytes as a hive. Whatever parses must come back with the
// same content after writing (with the source text kept, and in the
// canonical form), and the canonical form must be stable.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/regfile.h"

using plat::reg::Hive;
using plat::reg::RegistryError;
using plat::reg::Root;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<Hive> hive;
  try {
    hive = Hive::parse(bytes, "fuzz.reg", Root::LocalMachine);
  } catch (const RegistryError&) {
    return 0;
  }
  const std::string kept = hive->serialize();
  Hive reread = Hive::parse(kept, "kept.reg", Root::LocalMachine);
  check(reread.sameContent(*hive));
  check(reread.encoding() == hive->encoding());

  hive->forgetSourceText();
  const std::string canonical = hive->serialize();
  Hive again = Hive::parse(canonical, "canonical.reg", Root::LocalMachine);
  check(again.sameContent(*hive));
  check(again.serialize() == canonical);
  return 0;
}
