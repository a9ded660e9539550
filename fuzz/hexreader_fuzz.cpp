// Feeds arbitrary text to the Intel-hex reader under each policy, and each
// line to the record parser, checking what every record handed out promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/IntelHex.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void readAll(std::string_view text, const linklayer::hex::Policy& policy) {
  linklayer::hex::Reader reader(text, policy);
  linklayer::hex::Record record;
  size_t records = 0;
  for (;;) {
    const auto status = reader.next(&record);
    if (status != linklayer::hex::Reader::Status::Record) {
      check(status == linklayer::hex::Reader::Status::End || reader.error() != linklayer::hex::Error::None);
      (void)reader.errorText();
      // Once finished, the reader stays finished.
      check(reader.next(&record) == status);
      return;
    }
    ++records;
    check(record.line >= 1);
    check(record.action != linklayer::hex::Action::Skip && record.action != linklayer::hex::Action::Fail);
    check(record.action == policy.actionFor(record.type));
    if (record.action == linklayer::hex::Action::ZeroBase) check(reader.base() == 0);
    if (record.action == linklayer::hex::Action::Other) check(record.data.size() <= 255);
    check(records <= text.size());  // at least one byte of text per record
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const linklayer::hex::Policy policies[] = {
      linklayer::hex::Policy::usbDownload(),      linklayer::hex::Policy::quzarDownload(),
      linklayer::hex::Policy::serialFirstStage(), linklayer::hex::Policy::serialSecondStage(),
      linklayer::hex::Policy::serialFirmware(),   linklayer::hex::Policy::quzarShell(),
  };
  for (const auto& policy : policies) {
    readAll(text, policy);
    linklayer::hex::RawRecord raw;
    const size_t newline = text.find('\n');
    if (linklayer::hex::parseRecord(text.substr(0, newline), policy, &raw) == linklayer::hex::Error::None) {
      check(raw.data.size() == raw.count);
    }
  }
  return 0;
}
