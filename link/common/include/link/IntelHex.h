// Intel-hex reading for firmware and loader files (".h86").
//
// One record parser (":LLAAAATT<data>CC") and one reader over a whole text,
// both shaped by a Policy, because each download keeps its own reading rules:
//
//  - Strict lines: ':' first, hex pairs only, as many data bytes as the count
//    says, the bytes plus the checksum sum to 0 modulo 256, every line ends
//    with LF or CR LF.
//  - Positional lines: count at characters 1-2, address at 3-6, type at 7-8,
//    data from 9; the colon and the checksum are not looked at; a line may be
//    at most maxLineLength characters; blank lines are skipped; a non-hex
//    digit is a format error, or reads as 0 where a caller's rules say so;
//    the checksum is checked only where the policy asks for it.
//
// What a record type does is a table in the policy (Action per type). The
// reader applies address records to its base, skips what the policy skips,
// and hands out everything else, so a caller can check its own stage rules.
// Reading stops after the end-of-file record; what follows it (the version
// text of a firmware file, for example) is not read. Nothing here throws
// except std::bad_alloc; nothing reads outside the text it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linklayer::hex {

// Record types of the format.
inline constexpr uint8_t kData = 0x00;
inline constexpr uint8_t kEndOfFile = 0x01;
inline constexpr uint8_t kExtendedSegmentAddress = 0x02;
inline constexpr uint8_t kStartSegmentAddress = 0x03;
inline constexpr uint8_t kExtendedLinearAddress = 0x04;
inline constexpr uint8_t kStartLinearAddress = 0x05;

enum class Action : uint8_t {
  Data,         // data at base + address
  EndOfFile,    // the last record
  SegmentBase,  // base = value * 16 (value: two bytes, high first)
  LinearBase,   // base = value * 65536
  ZeroBase,     // an address record that must carry 0
  Skip,         // read and checked, not handed out
  Fail,         // the file is refused
  Other,        // handed out as read, base unchanged: the caller's own rule decides
};

enum class Syntax : uint8_t { Strict, Positional };

struct Policy {
  Syntax syntax = Syntax::Strict;
  bool nonHexIsZero = false;    // Positional only
  size_t maxLineLength = 0;     // Positional only, without the line end; 0: no limit
  bool verifyChecksum = false;  // Positional only: the line's checksum must match too
  bool requireEndOfFile = true;
  // A line that begins with "Version" ends the records as the end-of-file
  // record does (a boot image carries its version text as a last line).
  bool endsAtVersionLine = false;
  std::array<Action, 6> actions{Action::Data, Action::EndOfFile, Action::SegmentBase,
                                Action::Fail, Action::LinearBase, Action::Fail};
  Action otherTypes = Action::Fail;  // types 06..FF

  Action actionFor(uint8_t type) const { return type < actions.size() ? actions[type] : otherTypes; }

  // The rules of each download:
  static Policy usbDownload();        // positional, 99 characters, start-address records skipped
  static Policy quzarDownload();      // as USB, and a non-hex digit reads as 0
  static Policy serialFirstStage();   // strict; only data and end records matter
  static Policy serialSecondStage();  // strict; 02/04 must carry 0; 03 and 05 fail
  static Policy serialFirmware();     // strict; 02 segment, 03 and 04 linear; 05 fails
  // The Quzar serial library's bootstrap download: the first loader as
  // serialFirstStage, the second as serialSecondStage (every other type
  // fails), and the firmware through the command shell: 02 and 04 are handed
  // out for the shell, every other type for the caller to report.
  static Policy quzarShell();
  // A boot image for the flash programmer: strict, read until the
  // end-of-file record or a "Version" line; 02 segment and 04 linear bases;
  // start-address records (03, 05) carry no bytes for the flash and are
  // skipped; other types fail.
  static Policy bootImage();
};

enum class Error : uint8_t {
  None,
  Format,            // bad start, bad hex digit, wrong length, missing line feed, too long
  Checksum,          // strict: bytes and checksum do not sum to 0
  RefusedType,       // the policy fails this record type
  NonZeroBase,       // ZeroBase record with a value other than 0
  MissingEndOfFile,  // the text ended without an end-of-file record
};

// One record as written in a line.
struct RawRecord {
  uint8_t count = 0;
  uint16_t offset = 0;
  uint8_t type = 0;
  std::vector<uint8_t> data;  // count bytes
};

// Parses one line without its line end. Strict checks the checksum too.
// Returns Error::None or Error::Format / Error::Checksum.
Error parseRecord(std::string_view line, const Policy& policy, RawRecord* out);

// One record handed out by the reader.
struct Record {
  uint8_t type = 0;
  Action action = Action::Data;
  uint16_t offset = 0;   // the 16-bit address field
  uint32_t address = 0;  // Data/EndOfFile: base + offset; address records: the new base
  std::vector<uint8_t> data;
  size_t line = 0;  // 1-based
};

class Reader {
 public:
  // The text must outlive the reader.
  Reader(std::string_view text, Policy policy);

  enum class Status { Record, End, Error };
  // The next record that the policy hands out; End after the end-of-file
  // record (or at the end of the text when none is required); Error stays.
  Status next(Record* out);

  Error error() const { return error_; }
  size_t errorLine() const { return errorLine_; }
  // The record type of a RefusedType or NonZeroBase error.
  uint8_t errorType() const { return errorType_; }
  // "line 7: checksum error", "missing end-of-file record", ...
  std::string errorText() const;
  uint32_t base() const { return base_; }

 private:
  Status fail(Error e, size_t line);

  std::string_view text_;
  Policy policy_;
  size_t pos_ = 0;
  size_t line_ = 0;
  uint32_t base_ = 0;
  bool ended_ = false;
  Error error_ = Error::None;
  size_t errorLine_ = 0;
  uint8_t errorType_ = 0;
};

const char* errorName(Error e);

// Reads a whole file into memory (hex files are small); nullopt when it
// cannot be opened or read.
std::optional<std::string> loadFile(const std::string& path);

}  // namespace linklayer::hex
