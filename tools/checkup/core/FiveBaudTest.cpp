// The five-baud test: through the Quzar library, initialise the K-line, run
// an ISO 9141 five-baud initialisation of the unit at the ECU address, then
// the communication check (the plain confirmation) or the ID exchange (the
// confirmation with sub key bytes, after a request with a mode).
#include <vector>

#include "Checkup.h"
#include "FaultCounter.h"
#include "QuzarConnection.h"
#include "Texts.h"
#include "platform/time.h"

namespace checkup {

namespace {

using Answer = QuzarConnection::Answer;

constexpr uint8_t kChannel = 0;
constexpr uint32_t kInitWaitMs = 1000, kFiveBaudWaitMs = 5000, kBlockWaitMs = 5000, kQuietMs = 1000;
// The communication check logs what comes until the line is quiet; a unit
// that never stops talking ends it after this long.
constexpr uint32_t kCheckLimitMs = 30000;
constexpr int kIterations = 5;
constexpr uint32_t kIterationPauseMs = 500;

// Appends the low byte first: 600 is 0x0258 and becomes 58 02.
void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}

// KLineTxBlockReq: the bytes with `first` before the first and 30 before
// each other one.
std::vector<uint8_t> txBlock(const std::vector<uint8_t>& bytes, uint16_t first) {
  std::vector<uint8_t> o = {0, QZ_GID_KLine, QZ_OID_KLineTxBlockReq, kChannel, static_cast<uint8_t>(bytes.size())};
  for (size_t i = 0; i < bytes.size(); ++i) {
    put16(o, i == 0 ? first : 30);
    o.push_back(bytes[i]);
  }
  // The first byte is the length of the whole object, known only now. Each data byte takes three,
  // two for its time and one for itself, so three bytes give 5 + 3 * 3 = 14.
  o[0] = static_cast<uint8_t>(o.size());
  return o;
}

bool isKLine(const QzObject& o, uint8_t id) { return o.group() == QZ_GID_KLine && o.id() == id && o.at(3) == kChannel; }

// A received-data indication without a receive error.
bool isRxData(const QzObject& o, size_t minLength) {
  return o.length() >= minLength && isKLine(o, QZ_OID_KLineRxDataInd) && o.at(8) == 0;
}

// "ID Code:" / "5. Ackn.:" and the received bytes: count at 9, byte i at
// 12 + 3i, never beyond the object.
std::string receivedBytes(const char* head, const QzObject& o) {
  std::vector<uint8_t> bytes;
  // Both limits are needed because the count comes from the received object. With a count of 3 and
  // a length of 16, the bytes at 12 and 15 are taken and index 18 ends the loop.
  for (size_t i = 0; i < o.at(9) && 12 + 3 * i < o.length(); ++i) bytes.push_back(o.at(12 + 3 * i));
  return hexLine(head, bytes.data(), bytes.size());
}

std::string objectLine(const char* head, const QzObject& o) { return hexLine(head, o.bytes.data(), o.length()); }

}  // namespace

// Runs all stages on one connection and collects the result in ok, which the steps here only ever
// turn to false. A failed K-line initialisation therefore does not stop the five-baud request, but
// the test still ends as failed.
Outcome Checkup::fiveBaudTest(const TestInput& in) {
  if (!state_.quzarInstalled) return Outcome::NotRun;
  const uint32_t startMs = plat::tickMs();
  beginTest(in, text::kFiveBaudHead);
  // The mode is stored only if storing the address succeeded; the test itself runs with the given
  // values either way.
  if (Settings::saveEcuAddress(in.ecuAddress)) (void)Settings::saveMode(in.mode);
  bool ok = true;
  std::string digits;
  const uint64_t address = parseEcuAddress(in.ecuAddress, &digits);
  // The request has one byte for the address, so "FF" passes and "100" (256) is refused before the
  // library is opened.
  if (address > 0xFF) {
    log_.format(text::kEcuAddressTooLarge, digits.c_str());
    log_.empty();
    ok = false;
  } else {
    log_.format(text::kEcuAddress, static_cast<unsigned>(address));
    log_.empty();
    QuzarConnection qz(log_);
    // If opening fails, both initialisations are skipped and control goes straight to close()
    // below.
    if (qz.open(state_.usbLibrary, state_.serialLibrary, interfaceName(in.interfaceIndex), &ok)) {
      // K-line initialisation.
      const uint8_t initReq[] = {9, QZ_GID_KLine, QZ_OID_KLineInitReq, kChannel, 600 & 0xFF, 600 >> 8, 8, 0, 1};
      (void)qz.write(initReq);
      Answer a = qz.await(QZ_GID_KLine, QZ_OID_KLineInitConf, kInitWaitMs);
      // A timeout fails the test without a line from this function and without raising the fault
      // counter.
      if (a.kind == Answer::Timeout) {
        ok = false;
      } else if (a.kind == Answer::ReadFailed) {
        log_.line(text::kInitFailed);
        // This call and the one for a missing confirmation are in exclusive branches, so a run
        // raises the counter at most once. A confirmation with an error code does not raise it.
        addFault();
        ok = false;
      } else if (a.kind == Answer::Object && a.object.length() >= 5 && a.object.at(3) == kChannel) {
        log_.line(text::kInitConfirmation);
        if (a.object.at(4) == 0) {
          log_.line(text::kInitSuccess);
        } else {
          log_.format(text::kInitFailedCode, a.object.at(4));
          ok = false;
        }
      } else {
        log_.line(text::kInitConfirmationMissing);
        addFault();
        ok = false;
      }
      log_.empty();

      // Five-baud initialisation.
      std::vector<uint8_t> req = {17, QZ_GID_KLine, QZ_OID_KLine5BaudInitReq, kChannel};
      // Four header bytes, six times of two bytes and the address make the 17 announced in the
      // first byte; 6000 is 0x1770 and goes out as 70 17.
      for (uint16_t v : {6000, 6000, 300, 300, 150, 600}) put16(req, v);
      req.push_back(static_cast<uint8_t>(address));
      // A mode other than 0 adds a zero byte and the mode in four bytes, low byte first, so the
      // length becomes 17 + 5 = 22. Mode 5 is sent as 05 00 00 00.
      if (in.mode != 0) {
        req.push_back(0);
        for (int shift = 0; shift < 32; shift += 8) req.push_back(static_cast<uint8_t>(in.mode >> shift));
        req[0] = 22;
      }
      (void)qz.write(req.data());
      a = qz.await(QZ_GID_KLine, QZ_OID_KLine5BaudInitConf, kFiveBaudWaitMs);
      const QzObject& c = a.object;
      // The length of the answer decides how it is read, not the mode that was requested: 7 or 8
      // bytes are the plain form, 9 or 10 also carry the sub key bytes at 7 and 8.
      const bool plain = a.kind == Answer::Object && (c.length() == 7 || c.length() == 8) && c.at(3) == kChannel;
      const bool withMode = a.kind == Answer::Object && (c.length() == 9 || c.length() == 10) && c.at(3) == kChannel;
      if (a.kind == Answer::Timeout) {
        ok = false;
      } else if (a.kind == Answer::ReadFailed) {
        log_.line(text::kInitFailed);
        ok = false;
      } else if (plain) {
        log_.line(text::kFiveBaudConfirmation);
        if (c.at(6) != 0) {
          log_.format(text::kFiveBaudFailedCode, c.at(6));
          ok = false;
        } else {
          log_.line(text::kFiveBaudInitSuccess);
          log_.format(text::kKeyBytes, c.at(4), c.at(5));
        }
        // Runs even when the confirmation carried an error code, and its outcome does not change
        // ok.
        communicationCheck(qz);
      } else if (withMode) {
        log_.line(text::kModeConfirmation);
        if (c.at(6) != 0) {
          log_.format(text::kFiveBaudFailedCode, c.at(6));
          ok = false;
        } else {
          log_.line(text::kModeInitSuccess);
          log_.format(text::kKeyBytes, c.at(4), c.at(5));
          log_.format(text::kSubKeyBytes, c.at(7), c.at(8));
          if (!idExchange(qz)) ok = false;
        }
      } else {
        log_.line(text::kFiveBaudConfirmationMissing);
        ok = false;
      }
    }
    // Also called when open() failed. It gets ok by pointer, so closing can still affect the
    // result logged below.
    qz.close(true, &ok);
  }
  log_.line(ok ? text::kFiveBaudSuccess : text::kFiveBaudFailed);
  log_.empty();
  // The difference of two unsigned tick values stays right when the tick counter wraps once during
  // the test.
  log_.format(text::kTimeElapsed, static_cast<int>(plat::tickMs() - startMs));
  log_.format(text::kFaultCount, static_cast<unsigned long>(faultCount()));
  return ok ? Outcome::Success : Outcome::Failed;
}

// Sends one fixed request and logs whatever objects arrive, without judging them. The last byte is
// the low byte of the sum of the others: 82 + 10 + F1 + 1A + 9B is 238 in hex, so 38.
void Checkup::communicationCheck(QuzarConnection& qz) {
  (void)qz.write(txBlock({0x82, 0x10, 0xF1, 0x1A, 0x9B, 0x38}, 1000).data());
  const uint32_t start = plat::tickMs();
  QzObject o;
  for (;;) {
    while (qz.readPending(&o)) log_.line(objectLine("", o));
    // The pending objects are logged before this point. The loop ends when the time limit has
    // passed or when no event comes within kQuietMs.
    if (plat::tickMs() - start >= kCheckLimitMs || !qz.waitEvent(kQuietMs)) break;
  }
  log_.line(text::kCommunicationComplete);
}

// Waits for the ID code and then sends up to kIterations blocks. The return value only tells
// whether the ID code arrived; trouble in a later round ends the exchange but still returns true.
bool Checkup::idExchange(QuzarConnection& qz) {
  Answer a = qz.await(QZ_GID_KLine, QZ_OID_KLineRxDataInd, kBlockWaitMs);
  if (a.kind != Answer::Object || !isRxData(a.object, 4)) {
    log_.line(text::kMissingIdCode);
    return false;
  }
  log_.line(receivedBytes(text::kIdCode, a.object));
  for (int i = 0; i < kIterations; ++i) {
    log_.format(text::kIteration, i);
    pause_(kIterationPauseMs);
    // The fourth round (i is 3) sends a different block. In both blocks the last byte is the sum
    // of the first two: 02 + 09 = 0B and 02 + 00 = 02.
    const std::vector<uint8_t> block = i == 3 ? std::vector<uint8_t>{0x02, 0x00, 0x02}
                                              : std::vector<uint8_t>{0x02, 0x09, 0x0B};
    // last keeps the result of the latest write or read in this round. A timeout does not
    // overwrite it, so after a good write the next round still runs.
    uint16_t last = qz.write(txBlock(block, 0).data());
    log_.line(text::kSentRequest);
    a = qz.await(QZ_GID_KLine, QZ_OID_KLineTxBlockConf, kBlockWaitMs);
    // A failed read is logged like an object, but only a real confirmation with 0 at index 4 leads
    // on to waiting for the unit's reply.
    if (a.kind == Answer::Object || a.kind == Answer::ReadFailed) {
      last = a.result;
      log_.line(text::kObjectReceived2);
      log_.line(objectLine(text::kObject2, a.object));
      if (a.kind == Answer::Object && a.object.length() > 3 && isKLine(a.object, QZ_OID_KLineTxBlockConf) &&
          a.object.at(4) == 0) {
        log_.line(text::kAcknSent);
        a = qz.await(QZ_GID_KLine, QZ_OID_KLineRxDataInd, kBlockWaitMs);
        if (a.kind == Answer::Object || a.kind == Answer::ReadFailed) {
          last = a.result;
          log_.line(text::kObjectReceived4);
          log_.line(objectLine(text::kObject4, a.object));
          if (a.kind == Answer::Object && isRxData(a.object, 4)) log_.line(receivedBytes(text::kAckn5, a.object));
        }
      }
    }
    // A result other than 0 ends the rounds early.
    if (last != 0) break;
  }
  return true;
}

}  // namespace checkup
