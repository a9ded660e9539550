/*
 * Turns the text of a hex file into records, one line at a time. Reader::next() cuts out a line,
 * has parseRecord() check and decode it, and then looks up in the policy what the record's type
 * does. Address records change a base that is kept between calls and added to the offsets of later
 * records, so records must be read in order from the start. The end state and the first error are
 * kept too, and each further call repeats them.
 */
#include "link/IntelHex.h"

#include <fstream>
#include <iterator>

namespace linklayer::hex {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the byte written as two hex digits at pos; false on a non-hex digit
// unless the policy reads those as 0.
bool byteAt(std::string_view line, size_t pos, bool nonHexIsZero, uint8_t* out) {
  // There is no bounds check here: callers first make sure that pos + 1 lies inside the line.
  int hi = hexValue(line[pos]);
  int lo = hexValue(line[pos + 1]);
  if (hi < 0 || lo < 0) {
    if (!nonHexIsZero) return false;
    // Only the bad digit becomes 0, so "G5" reads as 0x05.
    hi = hi < 0 ? 0 : hi;
    lo = lo < 0 ? 0 : lo;
  }
  *out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

bool isBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Header (count, address, type) and data from character 1 on.
constexpr size_t kHeaderChars = 1 + 2 + 4 + 2;

Error parseFields(std::string_view line, bool nonHexIsZero, RawRecord* out) {
  // Covers the four header reads below, which reach up to character 8.
  if (line.size() < kHeaderChars) return Error::Format;
  uint8_t addrHi = 0, addrLo = 0;
  if (!byteAt(line, 1, nonHexIsZero, &out->count) || !byteAt(line, 3, nonHexIsZero, &addrHi) ||
      !byteAt(line, 5, nonHexIsZero, &addrLo) || !byteAt(line, 7, nonHexIsZero, &out->type)) {
    return Error::Format;
  }
  out->offset = static_cast<uint16_t>(addrHi << 8 | addrLo);
  // A count of 16 puts the end at 9 + 32 = 41; checking it before the loop keeps every data read
  // inside the line.
  const size_t dataEnd = kHeaderChars + 2 * size_t{out->count};
  if (line.size() < dataEnd) return Error::Format;
  out->data.resize(out->count);
  for (size_t i = 0; i < out->count; ++i) {
    if (!byteAt(line, kHeaderChars + 2 * i, nonHexIsZero, &out->data[i])) return Error::Format;
  }
  return Error::None;
}

}  // namespace

Policy Policy::usbDownload() {
  Policy p;
  p.syntax = Syntax::Positional;
  // After the 9 header characters this leaves room for 45 data bytes, or 44 when the line also
  // carries its checksum.
  p.maxLineLength = 99;
  // Start-address records carry no bytes for the box's memory.
  p.actions = {Action::Data, Action::EndOfFile, Action::SegmentBase,
               Action::Skip, Action::LinearBase, Action::Skip};
  return p;
}

Policy Policy::quzarDownload() {
  Policy p = usbDownload();
  p.nonHexIsZero = true;
  return p;
}

Policy Policy::serialFirstStage() {
  Policy p;
  // With address records skipped the base stays 0, so each data record's address is just its
  // 16-bit offset.
  p.actions = {Action::Data, Action::EndOfFile, Action::Skip, Action::Skip, Action::Skip, Action::Skip};
  p.otherTypes = Action::Skip;
  return p;
}

Policy Policy::serialSecondStage() {
  Policy p;
  // Types 02 and 04 are accepted only with value 0, so the base cannot leave 0 in this stage.
  p.actions = {Action::Data, Action::EndOfFile, Action::ZeroBase,
               Action::Fail, Action::ZeroBase, Action::Fail};
  return p;
}

Policy Policy::serialFirmware() {
  Policy p;
  p.actions = {Action::Data, Action::EndOfFile, Action::SegmentBase,
               Action::LinearBase, Action::LinearBase, Action::Fail};
  return p;
}

Policy Policy::bootImage() {
  Policy p;
  // requireEndOfFile stays true, so a text with neither an end-of-file record nor a "Version" line
  // still ends in an error.
  p.endsAtVersionLine = true;
  p.actions = {Action::Data, Action::EndOfFile, Action::SegmentBase,
               Action::Skip, Action::LinearBase, Action::Skip};
  return p;
}

Policy Policy::quzarShell() {
  Policy p;
  // Types given as Other reach the caller with the base unchanged instead of stopping the reader.
  p.actions = {Action::Data, Action::EndOfFile, Action::SegmentBase,
               Action::Other, Action::LinearBase, Action::Other};
  p.otherTypes = Action::Other;
  return p;
}

Error parseRecord(std::string_view line, const Policy& policy, RawRecord* out) {
  uint8_t checksum = 0;
  if (policy.syntax == Syntax::Positional) {
    if (policy.maxLineLength != 0 && line.size() > policy.maxLineLength) return Error::Format;
    if (Error e = parseFields(line, policy.nonHexIsZero, out); e != Error::None) return e;
    // Without verification the line may end right after its data, and whatever follows the data is
    // ignored.
    if (!policy.verifyChecksum) return Error::None;
    const size_t checksumAt = kHeaderChars + 2 * size_t{out->count};
    if (line.size() < checksumAt + 2 || !byteAt(line, checksumAt, false, &checksum)) return Error::Format;
  } else {
    if (line.empty() || line[0] != ':') return Error::Format;
    if (Error e = parseFields(line, false, out); e != Error::None) return e;
    const size_t checksumAt = kHeaderChars + 2 * size_t{out->count};
    // An exact match, so characters after the checksum are refused, as is a line that is too
    // short.
    if (line.size() != checksumAt + 2) return Error::Format;
    if (!byteAt(line, checksumAt, false, &checksum)) return Error::Format;
  }
  // The sum is kept modulo 256. For ":0100000055AA" it is 0x01 + 0x55 + 0xAA = 0x100, which
  // becomes 0, so the record is good.
  uint8_t sum = static_cast<uint8_t>(out->count + (out->offset >> 8) + (out->offset & 0xFF) +
                                     out->type + checksum);
  for (uint8_t b : out->data) sum = static_cast<uint8_t>(sum + b);
  return sum == 0 ? Error::None : Error::Checksum;
}

Reader::Reader(std::string_view text, Policy policy) : text_(text), policy_(policy) {}

Reader::Status Reader::fail(Error e, size_t line) {
  error_ = e;
  errorLine_ = line;
  return Status::Error;
}

Reader::Status Reader::next(Record* out) {
  // An error is final: the reader does not resume at the next line, since a lost address record
  // would shift all later addresses.
  if (error_ != Error::None) return Status::Error;
  if (ended_) return Status::End;
  RawRecord raw;
  while (pos_ < text_.size()) {
    const size_t newline = text_.find('\n', pos_);
    const bool terminated = newline != std::string_view::npos;
    std::string_view line = text_.substr(pos_, terminated ? newline - pos_ : std::string_view::npos);
    // The position moves on before the line is judged, so the skipping paths below can simply
    // continue with the next line.
    pos_ = terminated ? newline + 1 : text_.size();
    ++line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Tested before the syntax checks, because such a line is no hex record and may also lack a
    // line feed.
    if (policy_.endsAtVersionLine && line.starts_with("Version")) {
      ended_ = true;
      return Status::End;
    }

    if (policy_.syntax == Syntax::Strict) {
      // Applies to the end-of-file record too: in strict syntax a last line without a line feed is
      // a format error.
      if (!terminated) return fail(Error::Format, line_);
    } else if (isBlank(line)) {
      continue;
    }
    if (Error e = parseRecord(line, policy_, &raw); e != Error::None) return fail(e, line_);

    const Action action = policy_.actionFor(raw.type);
    // The count guards the access to the data; address records with fewer than two bytes are
    // refused below, so the 0 used here never becomes a base.
    const uint32_t value = raw.count >= 2 ? uint32_t{raw.data[0]} << 8 | raw.data[1] : 0;
    switch (action) {
      case Action::Skip:
        // Continues the while loop, not the switch, so the caller never sees the record.
        continue;
      case Action::Fail:
        errorType_ = raw.type;
        return fail(Error::RefusedType, line_);
      case Action::Other:
        break;
      case Action::SegmentBase:
      case Action::LinearBase:
      case Action::ZeroBase:
        // The value is the first two bytes (a start-segment record carries four).
        if (raw.count < 2) return fail(Error::Format, line_);
        if (action == Action::ZeroBase && value != 0) {
          errorType_ = raw.type;
          return fail(Error::NonZeroBase, line_);
        }
        // Segment value 0x1000 gives base 0x10000 and linear value 0x0800 gives 0x08000000.
        // ZeroBase takes the shift as well, which sets the base to 0.
        base_ = action == Action::SegmentBase ? value * 16 : value << 16;
        break;
      case Action::EndOfFile:
        // The record itself is still handed out; the next call returns End.
        ended_ = true;
        break;
      case Action::Data:
        break;
    }
    out->type = raw.type;
    out->action = action;
    out->offset = raw.offset;
    // With base 0x08000000 an offset of 0x0100 gives 0x08000100. Address records report the new
    // base alone, as their own offset field plays no part.
    out->address = (action == Action::Data || action == Action::EndOfFile || action == Action::Other)
                       ? base_ + raw.offset
                       : base_;
    out->data = std::move(raw.data);
    out->line = line_;
    return Status::Record;
  }
  // Reached when the text runs out before an end mark, which includes an empty text.
  if (policy_.requireEndOfFile) return fail(Error::MissingEndOfFile, line_);
  ended_ = true;
  return Status::End;
}

const char* errorName(Error e) {
  switch (e) {
    case Error::None: return "no error";
    case Error::Format: return "format error";
    case Error::Checksum: return "checksum error";
    case Error::RefusedType: return "record type not allowed here";
    case Error::NonZeroBase: return "address record must carry 0";
    case Error::MissingEndOfFile: return "missing end-of-file record";
  }
  return "unknown error";
}

std::string Reader::errorText() const {
  // A missing end belongs to no single line, so no line number is given.
  if (error_ == Error::MissingEndOfFile || error_ == Error::None) return errorName(error_);
  return "line " + std::to_string(errorLine_) + ": " + errorName(error_);
}

std::optional<std::string> loadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // The extra parentheses around the first iterator are needed: without them this would declare a
  // function instead of a string.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return text;
}

}  // namespace linklayer::hex
