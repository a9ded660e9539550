/*
 * Picks a firmware file, asks the box whether its firmware already runs, and sends a file block by
 * block. chooseFirmware() only decides: its result tells the caller to fail, to skip the start, or
 * to query before a download. The query and the download both work through LoaderLink and wait at
 * most 100 ms for each answer they read. They keep no state of their own between calls.
 */
#include "FirmwareStart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "Firmware.h"
#include "link/IntelHex.h"
#include "platform/time.h"

namespace qzusb {

namespace {

// This command and the two below start with their length, 4, and end with a byte that brings the
// sum to 0 modulo 256: 04 + 00 + F0 + 0C = 0x100. The data records of the download end with the
// plain sum instead.
constexpr uint8_t kIdentQuery[] = {0x04, 0x00, 0x00, 0xFC};
constexpr uint8_t kDownloadStart[] = {0x04, 0x00, 0xF0, 0x0C};
constexpr uint8_t kDownloadEnd[] = {0x04, 0x00, 0x04, 0xF8};
constexpr uint32_t kAnswerMs = 100;
constexpr uint16_t kQuzarFirmware = 6;
constexpr size_t kBlockLimit = 40;       // a block is sent once it holds this much
constexpr size_t kRecordMaxData = 247;   // n + 8 must fit the record's length byte
constexpr const char* kBoard = "KV1U";

std::string upper(std::string s) {
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF,
  // which a plain char above 0x7F can become.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::string findFileNoCase(const std::string& folder, const std::string& name) {
  std::error_code ec;
  if (std::filesystem::exists(folder + name, ec)) return folder + name;
  const std::string wanted = upper(name);
  // An unreadable folder yields the end iterator through ec, so the loop is skipped and the plain
  // path is returned; the absence then shows when the file is opened.
  for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec)) {
    if (upper(entry.path().filename().string()) == wanted) return folder + entry.path().filename().string();
  }
  return folder + name;
}

FirmwareChoice chooseFirmware(const std::string& registryName, const std::string& requestName,
                              const std::string& requestFile, const std::string& home, DebugLog& log) {
  log.line("FW name - from registry:'%s' - from DriverOpen:'%s'\n", registryName.c_str(), requestName.c_str());
  const std::string name = !registryName.empty() ? registryName : requestName.substr(0, 16);
  FirmwareChoice c;
  std::string file;
  if (name.empty()) {
    file = "kv1ucl21.h86";
  } else if (name == "NO_FW") {
    c.none = true;
  } else if (name == "SPECIAL") {
    // A plain file name in the home folder; nothing from the client may
    // reach outside it.
    if (requestFile.empty() || requestFile.find('/') != std::string::npos ||
        requestFile.find("..") != std::string::npos) {
      c.text = "FW-file name not allowed";
      log.line("FW name:'%s' -> refused file name '%s'\n", name.c_str(), requestFile.c_str());
      return c;
    }
    file = requestFile;
  } else if (name.size() > 4) {
    c.text = "FW-name length";
    return c;
  } else {
    // A name of up to four characters becomes part of the file name: "AB12" gives "KV1UAB12.H86",
    // while "C1K1" stands for "KV1UCL21.H86".
    file = std::string(kBoard) + (name == "C1K1" ? "CL21" : name) + ".H86";
  }
  log.line("FW name:'%s' -> use:'%s'\n", name.c_str(), c.none ? "" : file.c_str());
  if (c.none) return c;
  const std::string standard = std::string(kBoard) + "CL21.H86";
  // Compares only the leading characters, in upper case, so the default "kv1ucl21.h86" matches,
  // and so does a SPECIAL file whose name begins the same way.
  c.check = upper(file).compare(0, standard.size(), standard) == 0;
  c.path = findFileNoCase(home, file);
  return c;
}

bool firmwareRunning(LoaderLink& link, DebugLog& log) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    log.line("------------------ try GetHwSwInfo {04 00 00 fc} - # %d\n", attempt);
    uint8_t a[64] = {};
    size_t got = 0;
    // A failed write leaves got at 0, which counts as a wrong answer and uses up one try; a device
    // that is gone ends the tries at once.
    if (link.write(kIdentQuery, sizeof kIdentQuery)) got = link.readWithin(a, sizeof a, kAnswerMs);
    if (link.gone()) break;
    // Only an answer of neither form is retried. A recognised one settles the result, even when it
    // says that the Quzar firmware is not running.
    const bool firmwareForm = got >= 3 && (a[0] == 0x16 || a[0] >= 0x40) && a[1] == 0x40 && a[2] == 0;
    const bool bootloaderForm = got == 24 && a[0] == 0x15 && a[1] == 0 && a[2] == 0;
    if (!firmwareForm && !bootloaderForm) {
      link.clearInput();
      log.line("------------------ get wrong GetHwSwInfo answer - Len: %zu\n", got);
      continue;
    }
    log.line("------------------ CheckIsFirmwareAlreadyRunning - GetHwSwInfo len: %zu\n", got);
    bool running = false;
    if (bootloaderForm) {
      log.line("------------------ Firmware: Bootloader in Flash = V1.01\n");
    } else if (a[0] == 0x16 && got >= 20) {
      log.line("------------------ Firmware: Bootloader in Flash >= V1.02\n");
      // The code is a little-endian word, at offset 18 in the 0x16 form and at 60 in a 64-byte
      // answer: 06 00 reads as 6 and means running.
      running = le16(a + 18) == kQuzarFirmware;
    } else if (got == 64) {
      const uint16_t code = le16(a + 60);
      running = code == kQuzarFirmware;
      if (running) log.line("------------------ Firmware: Quzar on USB KV\n");
      else log.line("------------------ Firmware: got unknown FirmwareCode(6): %u\n", code);
    } else {
      log.line("------------------ Firmware: unknown, GetHwSwInfo len: %zu\n", got);
    }
    if (running) link.clearInput();
    return running;
  }
  log.line("------------------ no or incorrect answer from KV !!\n");
  return false;
}

std::string downloadFirmware(LoaderLink& link, const std::string& path, DebugLog& log, uint32_t* low,
                             uint32_t* high) {
  *low = 0xFFFFFFFFu;
  *high = 0;
  std::vector<linkusb::ImageBlock> blocks;
  std::string error;
  linklayer::hex::Policy policy = linklayer::hex::Policy::quzarDownload();
  policy.verifyChecksum = true;  // a damaged file is refused before a byte is sent
  if (!linkusb::readFirmwareBlocks(path, policy, kBlockLimit, kRecordMaxData, &blocks, &error)) {
    log.line("%s\n", error.c_str());
    return "Error opening " + path + " !";
  }
  if (!link.write(kDownloadStart, sizeof kDownloadStart)) return "no answer from the Dravik hardware";
  plat::pause(100);
  for (const auto& b : blocks) {
    const size_t n = b.bytes.size();
    // Seven header bytes, the data and one sum byte make n + 8. A block of 40 bytes at 0x012345
    // starts 30 00 03 28 01 23 45, 0x30 being the 48 bytes of the whole record.
    std::vector<uint8_t> r = {static_cast<uint8_t>(n + 8), 0x00, 0x03, static_cast<uint8_t>(n),
                              static_cast<uint8_t>(b.address >> 16), static_cast<uint8_t>(b.address >> 8),
                              static_cast<uint8_t>(b.address)};
    r.insert(r.end(), b.bytes.begin(), b.bytes.end());
    uint8_t sum = 0;
    for (uint8_t x : r) sum = static_cast<uint8_t>(sum + x);
    r.push_back(sum);
    *low = std::min(*low, b.address);
    *high = std::max<uint32_t>(*high, b.address + static_cast<uint32_t>(n));
    // The buffer is larger than the expected six bytes, so a longer answer shows up as a different
    // count. The next block goes out only after this one was answered.
    uint8_t ack[20];
    if (!link.write(r.data(), r.size()) || link.readWithin(ack, sizeof ack, kAnswerMs) != 6) {
      log.line("------------------ download - no answer from the Dravik hardware\n");
      return "no answer from the Dravik hardware";
    }
  }
  if (!link.write(kDownloadEnd, sizeof kDownloadEnd)) return "no answer from the Dravik hardware";
  // With no block sent, *low would still hold its start value 0xFFFFFFFF; an empty range is
  // reported as 0 to 0. Otherwise *high is the address just past the last byte.
  if (blocks.empty()) *low = 0;
  return {};
}

}  // namespace qzusb
