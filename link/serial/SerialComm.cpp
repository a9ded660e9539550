/*
 * Runs a serial connection from the opening of the port to the end of its threads. start() reads
 * the settings, opens the port, lets a CFirmwareLoader talk to the box directly and decides by
 * mode and versions which firmware load is due. The threads come last, because ThreadRead would
 * otherwise take the loader's answers from the port. From then on they meet in the Session: its
 * rings pass the bytes, its events carry the box's answers to sendBlock, and cs keeps the block
 * receiver still while a block is placed. Locks nest in one order, queueLock before cs.
 */
#include "SerialComm.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "BlockCodec.h"
#include "FirmwareLoader.h"
#include "RingBuffer.h"
#include "SerialSettings.h"
#include "link/ErrorCodes.h"
#include "link/ErrorException.h"
#include "link/FWVersion.h"
#include "link/FirmwareFile.h"
#include "link/Trace.h"
#include "platform/serial.h"
#include "platform/time.h"

namespace linkserial {

using linklayer::trace;
namespace code = linklayer::code;
namespace serial = plat::serial;

namespace {

constexpr uint32_t kProtocolWriteStopMs = 1000;
constexpr uint32_t kReadStopMs = 1500;
constexpr uint32_t kWriteStopMs = 1000;
// The longest idle wait of the three threads; in ThreadRead it is also the silence after which a
// half-received block is given up.
constexpr uint32_t kThreadWaitMs = 500;
constexpr uint32_t kAckWaitMs = 1500;
constexpr uint32_t kStartWaitMs = 2000;
constexpr size_t kWriteChunk = 512;
// Errors a block survives: the fourth one abandons it.
constexpr int kMaxBlockErrors = 3;

// Tested from the top down, so values between the steps fall to the lower one: 5 gives Highest,
// while 0 and negative values give Normal.
plat::Priority priorityOf(int32_t value) {
  // The Windows thread priority values.
  if (value >= 15) return plat::Priority::TimeCritical;
  if (value >= 2) return plat::Priority::Highest;
  if (value >= 1) return plat::Priority::AboveNormal;
  return plat::Priority::Normal;
}

// What the system debugger shows on Windows; here it joins the trace.
void debugOut(const char* text) { trace("%s", text); }

}  // namespace

// Everything the three threads share with the connection.
struct CSerialComm::Session : BlockReceiverHost {
  serial::Port port;
  CRingBuffer protTxBuf;  // m_oProtTxBuf
  CRingBuffer txBuf;      // m_oTxBuf
  CRingBuffer rxBuf;      // m_oRxBuf
  // The three answers are set by the receiver's callbacks on the read thread and awaited by
  // sendBlock on the protocol thread.
  plat::Event ack{plat::Reset::Auto};
  plat::Event nak{plat::Reset::Auto};
  plat::Event busy{plat::Reset::Auto};
  // Manual reset: once ThreadProtocolWrite has set it, it stays set, so startThreads sees it even
  // if it begins to wait later.
  plat::Event protocolWriteInitiated{plat::Reset::Manual};
  plat::CriticalSection cs;  // block placing vs. processing received bytes
  // Has no lock of its own; its state is touched under cs, by the read thread and by the protocol
  // thread's reset.
  CBlockReceiver receiver{*this};
  std::atomic<bool> rawMode{true};
  // A copy of the receiver's state that sendBlock and GetRxStatus can poll without taking cs.
  std::atomic<bool> rxInProgress{false};
  std::atomic<uint32_t> blockSize{kDefaultBlockSize};
  std::atomic<bool> stopProtocolWrite{false};
  std::atomic<bool> stopRead{false};
  std::atomic<bool> stopWrite{false};

  // Frames are queued and taken under queueLock, which also orders them
  // against withdrawals: a frame taken before a withdrawal carries an older
  // generation and is abandoned before its next block.
  std::mutex queueLock;
  // The current generation. A frame taken at 4 no longer matches once withdraw() has made it 5,
  // and sendBlock gives it up.
  std::atomic<uint64_t> withdrawals{0};

  // All of a frame or nothing: a fragment left behind would be glued to the
  // next frame.
  bool queueFrame(const uint8_t* frame, size_t n) {
    std::lock_guard<std::mutex> guard(queueLock);
    return protTxBuf.WriteAll(frame, n, true);
  }
  long takeFrame(uint8_t* out, size_t capacity, uint64_t* generation) {
    std::lock_guard<std::mutex> guard(queueLock);
    *generation = withdrawals;
    return protTxBuf.TakeFrame(out, capacity);
  }
  // Drops every queued frame and the rest of the one being sent. The count
  // changes under cs as well: sendBlock looks at it under cs right before it
  // hands a block to the port, so no block of a withdrawn frame is handed
  // over once this returns.
  void withdraw() {
    // queueLock is held throughout, so a frame is either still in the ring and cleared, or was
    // taken with the old count and is caught by sendBlock.
    std::lock_guard<std::mutex> guard(queueLock);
    protTxBuf.Clear();
    plat::Lock line(cs);
    ++withdrawals;
  }

  // BlockReceiverHost, called under cs.
  void onAck() override { ack.set(); }
  void onNak() override { nak.set(); }
  void onBusy() override { busy.set(); }
  // Drops what ThreadWrite has not yet fetched. A block of ours that goes this way is placed again
  // by sendBlock when its wait for an ACK runs out.
  void onFrameStart() override { txBuf.Clear(); }
  bool deliver(const uint8_t* payload, size_t n, bool signal) override {
    size_t done = 0;
    // Gives a full rxBuf up to five chances, about 50 ms in all, for the application to make room.
    // cs stays held meanwhile, so sendBlock cannot place a block during that time.
    for (int attempt = 0; attempt < 5 && done < n; ++attempt) {
      done += rxBuf.Write(payload + done, n - done, signal);
      if (done < n) plat::sleepUnscaled(10);
    }
    return done == n;
  }
  // Answers to the box share txBuf with our own blocks. WriteAll puts each in as a unit, so an
  // answer byte cannot land inside a block.
  void answer(uint8_t byte) override { txBuf.WriteAll(&byte, 1, true); }
  void traceLine(const char* format, int a, int b) override { linklayer::trace(format, a, b); }
  uint32_t nowMs() override { return plat::tickMs(); }

  void processReceived(const uint8_t* data, size_t n) {
    if (n == 0) return;
    // Before the protocol starts there are no blocks to parse, and the bytes go to rxBuf as they
    // come.
    if (rawMode) {
      rxBuf.Write(data, n, true);
      return;
    }
    plat::Lock guard(cs);
    receiver.process(data, n);
    rxInProgress = receiver.receiveInProgress();
  }
  void forgetPartialBlock() {
    plat::Lock guard(cs);
    receiver.reset();
    rxInProgress = false;
  }

  bool sendBlock(BlockType type, const uint8_t* payload, size_t n, uint64_t generation,
                 plat::Event& exit);
  void sendFrame(const uint8_t* frame, size_t n, uint64_t generation, plat::Event& exit);

  static void ThreadProtocolWrite(const std::shared_ptr<Session>& s, plat::Event& exit);
  static void ThreadRead(const std::shared_ptr<Session>& s, plat::Event& exit);
  static void ThreadWrite(const std::shared_ptr<Session>& s, plat::Event& exit);
};

// --- threads ---------------------------------------------------------------

bool CSerialComm::Session::sendBlock(BlockType type, const uint8_t* payload, size_t n,
                                     uint64_t generation, plat::Event& exit) {
  // Built once, so a repeat sends the same bytes. The loop below ends with true on an ACK and with
  // false on a withdrawal, a stop or too many errors.
  const std::vector<uint8_t> block = buildBlock(type, payload, n);
  int errors = 0;
  for (;;) {
    if (generation != withdrawals) {
      linklayer::trace("Tx frame withdrawn\n");
      return false;
    }
    std::this_thread::yield();
    // Lets ThreadWrite fetch what is queued, so that the wait for an ACK does not include older
    // bytes. It lasts at most 1500 * 10 ms = 15 s, then the block goes on regardless.
    for (int i = 0; i < 1500 && txBuf.Count() > 0; ++i) {
      if (stopProtocolWrite) return false;
      plat::sleepUnscaled(10);
    }
    // Holds our block back while one from the box is coming in, for at most 1000 * 10 ms = 10 s.
    for (int i = 0; i < 1000 && rxInProgress; ++i) {
      if (stopProtocolWrite) return false;
      plat::sleepUnscaled(10);
    }
    {
      // Under cs no received byte goes through the block receiver between the reset of the events
      // and the placing of the block, so an ACK seen afterwards was processed after the block was
      // queued. The generation is checked again here because a withdrawal may have come during the
      // waits above.
      plat::Lock guard(cs);
      if (generation != withdrawals) {
        linklayer::trace("Tx frame withdrawn\n");
        return false;
      }
      if (txBuf.Free() >= block.size()) {
        // An answer that came while no block was waiting (a NAK for noise,
        // a late ACK) belongs to no block of ours: start from clean events.
        ack.reset();
        nak.reset();
        busy.reset();
        txBuf.WriteAll(block.data(), block.size(), true);
      }
      if (stopProtocolWrite) return false;
    }
    // The result is the position in this list, which the case numbers below follow; reordering the
    // events means renumbering the cases.
    const int got = plat::waitAny({&ack, &nak, &busy, &exit}, kAckWaitMs);
    switch (got) {
      case 0:
        if (txBuf.Free() == 0) plat::pause(5);
        return true;
      case 1:
        // NAKs, time-outs and unexpected results share one count. Three NAKs each lead to another
        // try after 300 ms; a fourth, or a time-out in its place, gives the block up.
        if (++errors > kMaxBlockErrors) {
          linklayer::trace("Tx Block NAK --> abort!\n");
          return false;
        }
        linklayer::trace("Tx Block NAK --> retry!\n");
        plat::pause(300);
        break;
      case 2:
        // BUSY is not counted as an error, so a box that keeps answering this way gets the block
        // again and again until it accepts it or the frame is withdrawn or the thread stopped.
        linklayer::trace("Tx Block BUSY\n");
        plat::pause(150);
        break;
      case 3:
        return false;
      case plat::kWaitTimeout:
        if (++errors > kMaxBlockErrors) {
          linklayer::trace("Tx Block Timeout --> abort!\n");
          return false;
        }
        linklayer::trace("Tx Block Timeout --> retry!\n");
        // With the 1500 ms already waited, a silent box is tried again after about 4 s.
        plat::pause(2500);
        break;
      case plat::kWaitFailed:
        linklayer::trace("WaitForMultipleObject returned with WAIT_FAILED! GetLastError() --> 0x%08X\n", 0u);
        plat::sleepUnscaled(10);
        break;
      default:
        if (++errors > kMaxBlockErrors) {
          linklayer::trace("Tx Block default error --> abort!\n");
          return false;
        }
        linklayer::trace("Tx Block default error --> retry!\n");
        break;
    }
  }
}

void CSerialComm::Session::sendFrame(const uint8_t* frame, size_t n, uint64_t generation,
                                     plat::Event& exit) {
  // blockSize is read once per frame, so a change by SetSerialBlocksize takes effect with the next
  // frame and does not alter the cuts of this one.
  for (const BlockCut& cut : cutFrame(n, blockSize)) {
    // A failed block drops the rest of its frame.
    if (!sendBlock(cut.type, frame + cut.offset, cut.length, generation, exit)) return;
  }
}

void CSerialComm::Session::ThreadProtocolWrite(const std::shared_ptr<Session>& s, plat::Event& exit) {
  const uint32_t id = plat::currentThreadId();
  trace("ThreadProtocolWrite 0x%08X  %d\n", id, static_cast<int>(id));
  trace("Thread Protocol Send start\n");
  {
    // Switches from raw bytes to blocks. ThreadRead is already running and may have put raw bytes
    // into rxBuf, so the rings are emptied after the switch. That comes before
    // protocolWriteInitiated is set, so a frame written once StartCommunication has returned is
    // not wiped out here.
    plat::Lock guard(s->cs);
    s->receiver.reset();
    s->rxInProgress = false;
    s->rawMode = false;
  }
  s->txBuf.Clear();
  s->protTxBuf.Clear();
  s->rxBuf.Clear();
  s->protocolWriteInitiated.set();

  std::vector<uint8_t> frame(kMaxFrame);
  size_t discard = 0;  // bytes of a frame too long to send, still to drop
  for (;;) {
    const int got = plat::waitAny({&exit, &s->protTxBuf.event()}, kThreadWaitMs);
    if (got == 0 || s->stopProtocolWrite) break;
    if (got != 1) continue;
    // The ring's event is auto-reset and can stand for several writes, so frames are taken until
    // none is complete; stopping after one would leave the others until the next signal.
    for (;;) {
      if (exit.isSet()) goto leave;
      if (discard > 0) {
        discard -= s->protTxBuf.Discard(discard);
        if (discard > 0) break;
      }
      uint64_t generation = 0;
      const long n = s->takeFrame(frame.data(), frame.size(), &generation);
      if (n == 0) break;
      if (n < 0) {
        trace("ThreadProtocolWrite: frame of %ld bytes dropped (longer than %u)\n", -n,
              static_cast<unsigned>(kMaxFrame));
        // The frame is still in the ring: one of 6000 bytes comes back as -6000, and the top of
        // the loop drops that many bytes before looking for the next frame.
        discard = static_cast<size_t>(-n);
        continue;
      }
      s->sendFrame(frame.data(), static_cast<size_t>(n), generation, exit);
    }
  }
leave:
  debugOut("Thread Protocol Send end\n");
}

void CSerialComm::Session::ThreadRead(const std::shared_ptr<Session>& s, plat::Event& exit) {
  const uint32_t id = plat::currentThreadId();
  trace("ThreadRead 0x%08X  %d\n", id, static_cast<int>(id));
  // Must be at least as long as the greatest nextReadLength(), since the length asked for is
  // passed to the port without a check against this size.
  std::vector<uint8_t> buf(kMaxBlockPayload + 1);
  while (!s->stopRead) {
    // Bytes already in the port are read at once; the wait is for an empty queue.
    if (s->port.inQueue() == 0) {
      const auto w = s->port.waitEvent(serial::kEvRxChar, kThreadWaitMs, &exit);
      if (w.error == serial::Error::Cancelled) break;
      if (w.error == serial::Error::Timeout) {
        // 500 ms without a byte: a half-received block is forgotten.
        s->forgetPartialBlock();
        continue;
      }
      if (!w.ok()) {
        trace("ThreadRead WaitForMultipleObjects failed\n");
        if (w.error == serial::Error::Closed) break;
        plat::sleepUnscaled(10);
        continue;
      }
      if (s->port.inQueue() == 0) continue;
    }
    size_t want;
    {
      plat::Lock guard(s->cs);
      // In block mode the receiver says how many bytes it needs next, so a read does not wait for
      // bytes beyond the part it is parsing. Raw mode asks for a full buffer and relies on the
      // port's time-outs to return early.
      want = s->rawMode ? buf.size() : s->receiver.nextReadLength();
    }
    const auto r = s->port.read(buf.data(), want, &exit);
    if (r.error == serial::Error::Cancelled) break;
    if (!r.ok()) {
      trace("ReadFile failed\n");
      break;
    }
    // The read timed out with nothing, so the rest of a block begun earlier is not expected any
    // more.
    if (r.count == 0) {
      s->forgetPartialBlock();
      continue;
    }
    s->processReceived(buf.data(), r.count);
  }
  // Also clears rxInProgress, or sendBlock would go on waiting for a block that this thread no
  // longer reads.
  s->forgetPartialBlock();
  debugOut("Thread rx end\n");
}

void CSerialComm::Session::ThreadWrite(const std::shared_ptr<Session>& s, plat::Event& exit) {
  const uint32_t id = plat::currentThreadId();
  trace("ThreadWrite 0x%08X  %d\n", id, static_cast<int>(id));
  uint8_t chunk[kWriteChunk];
  for (;;) {
    const int got = plat::waitAny({&exit, &s->txBuf.event()}, kThreadWaitMs);
    if (got == 0) break;
    if (got == plat::kWaitTimeout) continue;
    if (got != 1) {
      trace("ThreadWrite WaitForMultipleObjects failed\n");
      break;
    }
    // Empties the ring before the next wait, as one signal may cover several writes.
    for (;;) {
      const size_t n = s->txBuf.Read(chunk, sizeof chunk);
      if (n == 0) break;
      if (s->stopWrite) goto leave;
      const auto r = s->port.write(chunk, n, &exit);
      if (r.error == serial::Error::Cancelled) goto leave;
      // The chunk is not written again from here, and the thread carries on with the next one. If
      // it held a block of ours, the missing ACK makes sendBlock repeat that block.
      if (r.error == serial::Error::Timeout) {
        trace("ThreadWrite WriteFile timed out\n");
      } else if (!r.ok()) {
        trace("ThreadWrite WriteFile failed\n");
      }
    }
  }
leave:
  debugOut("Thread tx end\n");
}

// --- connection ------------------------------------------------------------

CSerialComm::CSerialComm() = default;

CSerialComm::~CSerialComm() { StopCommunication(); }

void CSerialComm::StartCommunication(const char* keyPath, const char* selector, uint32_t mode) {
  try {
    start(keyPath, selector, mode);
  } catch (...) {
    // A failed start leaves no thread running and the port closed.
    StopCommunication();
    throw;
  }
}

// Every step that fails throws, and StartCommunication does the cleaning up. The port belongs to
// the loader until startThreads() is called.
void CSerialComm::start(const char* keyPath, const char* selector, uint32_t mode) {
  const SerialSettings settings = readSerialSettings(keyPath, selector);
  const std::string key = keyPath ? keyPath : "";
  try {
    // A new Session for each start brings stop flags that are false and empty rings; a thread left
    // over from an earlier connection keeps its own old one.
    s_ = std::make_shared<Session>();
  } catch (const std::system_error&) {
    LINK_THROW(code::kCreateEvent, "StartCommunication() --> CreateEvent() failed", "m_hEventThreadExit");
  }
  Session& s = *s_;

  if (const auto r = s.port.open(settings.comPort); !r.ok()) {
    trace("COM%u: %s\n", settings.comPort, r.text.c_str());
    LINK_THROW(code::kOpenDevice, "StartCommunication() --> CreateFile() failed", "m_hPort");
  }
  serial::Timeouts timeouts;
  timeouts.readInterval = settings.readIntervalTimeout;
  timeouts.readTotalMultiplier = 1;
  // By the Windows rule for comm time-outs, a read of n bytes may take n * 1 + 1000 ms in all, so
  // 1064 ms for 64 bytes.
  timeouts.readTotalConstant = 1000;
  if (!s.port.setTimeouts(timeouts).ok()) {
    LINK_THROW(code::kSetCommTimeouts, "StartCommunication() --> SetCommTimeouts() failed",
               "SetCommTimeouts( g_oComm.m_hPort, &CommTimeOuts )");
  }
  // Starts from the port's present settings, so fields not named here keep their values.
  serial::LineSettings line = s.port.settings();
  line.baud = settings.baudrate;
  line.dataBits = 8;
  line.parity = serial::Parity::None;
  line.stopBits = serial::StopBits::One;
  if (!s.port.configure(line).ok()) {
    LINK_THROW(code::kSetCommState, "StartCommunication() --> SetCommState() failed",
               "SetCommState( g_oComm.m_hPort, &dcb )");
  }
  s.port.setDtr(false);
  s.port.setRts(false);

  LoaderSettings ls;
  ls.resetType = settings.resetType;
  ls.bootBlockSize = settings.bootBlockSize;
  ls.bootWait = settings.bootWait;
  ls.lifeSignTimeout = settings.lifeSignTimeout;
  ls.timeouts = timeouts;
  CFirmwareLoader loader(s.port, ls);
  plat::pause(settings.setCommStateWait);

  linklayer::CFWVersion deviceVersion, fileVersion;
  // Fills both versions used by the decisions below. If the box does not answer, hwSwInfo_ keeps
  // its former contents and the device version is formed from those. The running version's text
  // starts at offset 5 of textArea and is bounded by the field, so it needs no terminator. A file
  // without a version text counts as an empty one.
  auto readVersions = [&] {
    HwSwInfo info{};
    const bool ok = loader.ReadHwSwInfo(&info);
    if (ok) hwSwInfo_ = info;
    const char* text = hwSwInfo_.textArea + 5;
    const std::string running(text, strnlen(text, sizeof hwSwInfo_.textArea - 5));
    deviceVersion = linklayer::CFWVersion(static_cast<uint32_t>(hwSwInfo_.firmwareCode >> 8),
                                          hwSwInfo_.firmwareCode, running);
    std::optional<std::string> fileText;
    linklayer::readFirmwareFileVersion(settings.firmware, &fileText);
    fileVersion = linklayer::CFWVersion(1, 0, fileText.value_or(""));
    return ok;
  };

  // The two low bits choose the start: 0 loads if needed, 1 only reads the versions, 2 loads to
  // flash in any case, 3 resets the box and reads the versions. A mode of 6 gives 6 & 3 = 2.
  const uint32_t manual = mode & 3;
  switch (manual) {
    case 0:
      // With reloadFirmware set the versions do not matter, as the RAM load follows anyway.
      if (!settings.reloadFirmware) {
        readVersions();
        // A mismatch first gets a reset and a second reading, so the choice of a load below rests
        // on what the box reports after restarting.
        if (deviceVersion != fileVersion) {
          loader.ResetPulse();
          loader.WaitLifeSign(settings.lifeSignTimeout);
          readVersions();
        }
      }
      break;
    case 1:
      readVersions();
      break;
    case 2:
      break;
    case 3:
      loader.ResetPulse();
      loader.WaitLifeSign(settings.lifeSignTimeout);
      readVersions();
      break;
  }

  auto loadToRam = [&] {
    // The && chain stops at the first failed stage, so firmware is not sent to a box that did not
    // take the second stage.
    const bool ok = loader.EnterBootstrap(settings.bootFile1) && loader.SendSecondStage(settings.bootFile2) &&
                    loader.TransferFirmware(settings.firmware, false);
    if (ok) loader.WaitLifeSign(settings.lifeSignTimeout);
    if (!ok) LINK_THROW(code::kDownload, "StartCommunication() --> DownLoad failed", "LoadToRAM()");
  };
  auto loadToFlash = [&] {
    // The name is tested first: without a flash boot file the load fails before the box is put
    // into its bootstrap.
    const bool ok = !settings.flashBootFile.empty() && loader.EnterBootstrap(settings.bootFile1) &&
                    loader.SendSecondStage(settings.flashBootFile) &&
                    loader.TransferFirmware(settings.firmware, true);
    if (ok) loader.WaitLifeSign(settings.lifeSignTimeout);
    if (!ok) LINK_THROW(code::kUseFlash, "StartCommunication() --> DownLoad failed", "LoadToFLASH()");
  };

  if (manual == 0) {
    if (settings.reloadFirmware) {
      // Reached in mode 0 alone, as are the version checks that follow; modes 1 and 3 go straight
      // on to the threads.
      loadToRam();
    } else if (deviceVersion.kind() == 0 || deviceVersion.kind() == 1) {
      // Applies to device versions of kind 0 or 1; other kinds get the RAM load whatever useFlash
      // says. 0 loads to RAM on any difference. 1 loads an older file to RAM and a newer one to
      // flash, and nothing when they are equal. 2 and 3 load to flash without comparing.
      switch (settings.useFlash) {
        case 0:
          if (deviceVersion != fileVersion) loadToRam();
          break;
        case 1:
          if (fileVersion < deviceVersion) loadToRam();
          else if (fileVersion > deviceVersion) loadToFlash();
          break;
        case 2:
          // Comes before the load, so it has been done even if loadToFlash() then throws.
          writeUseFlashKey(key);
          loadToFlash();
          break;
        case 3:
          loadToFlash();
          break;
        default:
          LINK_THROW(code::kUseFlash, "StartCommunication()", "use flash unknown value");
      }
    } else {
      loadToRam();
    }
  } else if (manual == 2) {
    loadToFlash();
  }

  trace("CComm::StartCommunication() : Firmware is started!\n");
  // A load may have changed what the box reports, and TraceHwSwInfo prints this reading. It has to
  // be finished before the threads share the port.
  readVersions();
  startThreads();
  // The threads take their priorities now that they run.
  threadWrite_.setPriority(priorityOf(settings.threadWrite));
  threadRead_.setPriority(priorityOf(settings.threadRead));
  threadProtocolWrite_.setPriority(priorityOf(settings.threadProtocolWrite));
}

// Gives the rings their storage before a thread can use them, then starts the writer and the
// reader ahead of ThreadProtocolWrite, whose blocks need both: one to send them, the other to
// bring in the ACKs.
void CSerialComm::startThreads() {
  Session& s = *s_;
  try {
    s.txBuf.SetBufferSize(kTxBufferSize);
    s.protTxBuf.SetBufferSize(kProtTxBufferSize);
    s.rxBuf.SetBufferSize(kRxBufferSize);
  } catch (const std::bad_alloc&) {
    LINK_THROW(code::kBufferSize, "StartCommunication() --> SetBufferSize() failed",
               "g_oComm.m_oRxBuf.SetBufferSize( BUFFER_SIZE_RX )");
  }
  // The lambdas copy this pointer, so each thread holds its own share of the session.
  std::shared_ptr<Session> shared = s_;
  try {
    threadWrite_ = plat::Thread([shared](plat::Event& exit) { Session::ThreadWrite(shared, exit); });
  } catch (const std::system_error&) {
    LINK_THROW(code::kStartThread, "StartCommunication() --> CreateThread() failed",
               "CreateThread(NULL, 1024, g_oComm.ThreadWrite, &g_oComm, NULL, NULL)");
  }
  try {
    threadRead_ = plat::Thread([shared](plat::Event& exit) { Session::ThreadRead(shared, exit); });
  } catch (const std::system_error&) {
    LINK_THROW(code::kStartThread, "StartCommunication() --> CreateThread() failed",
               "CreateThread(NULL, 1024, g_oComm.ThreadRead, &g_oComm, NULL, NULL)");
  }
  trace(">>>>> m_hEventThreadProtocolWriteInitiated %08X\n", s.protocolWriteInitiated.handle());
  try {
    threadProtocolWrite_ =
        plat::Thread([shared](plat::Event& exit) { Session::ThreadProtocolWrite(shared, exit); });
  } catch (const std::system_error&) {
    LINK_THROW(code::kStartThread, "StartCommunication() --> CreateThread() failed",
               "CreateThread(NULL, 1024, g_oComm.ThreadProtocolWrite, &g_oComm, NULL, NULL)");
  }
  trace(">>>>> m_hThreadProtocolWrite %08X\n", threadProtocolWrite_.id());
  // Raised for the start-up wait below; start() gives the thread its configured priority
  // afterwards.
  threadProtocolWrite_.setPriority(plat::Priority::TimeCritical);
  if (!s.protocolWriteInitiated.wait(kStartWaitMs)) {
    LINK_THROW(code::kStartThread, "StartCommunication() --> StartThread() failed", "StartThread() failed");
  }
}

// May be called repeatedly: threads that no longer run are skipped. s_ is kept, so Read can still
// fetch what rxBuf holds, while Write returns 0 because its thread is gone.
void CSerialComm::StopCommunication() {
  if (!s_) return;
  struct Step {
    plat::Thread& thread;
    std::atomic<bool>& stop;
    uint32_t ms;
  };
  // The protocol thread goes first, so no new blocks are placed while the other two end. The flag
  // is set before stop(), so a loop that polls it sees it at its next check. The three limits add
  // up to 3500 ms.
  for (Step step : {Step{threadProtocolWrite_, s_->stopProtocolWrite, kProtocolWriteStopMs},
                    Step{threadRead_, s_->stopRead, kReadStopMs},
                    Step{threadWrite_, s_->stopWrite, kWriteStopMs}}) {
    if (!step.thread.running()) continue;
    step.thread.setPriority(plat::Priority::TimeCritical);
    step.stop = true;
    if (!step.thread.stop(step.ms)) debugOut("######################### Stop Thread\n");
  }
  threadProtocolWrite_ = plat::Thread();
  threadRead_ = plat::Thread();
  threadWrite_ = plat::Thread();
  // Closing wakes a thread that outlived its stop; it keeps the session.
  s_->port.close();
}

// length must equal the frame's own length field plus 6, because the protocol thread cuts the
// queue by that field: 10 bytes of content make 16. A wrong length would shift the start of the
// frames behind it.
uint32_t CSerialComm::Write(const uint8_t* frame, uint32_t length) {
  if (!s_ || !threadProtocolWrite_.running()) return 0;
  return s_->queueFrame(frame, length) ? length : 0;
}

void CSerialComm::WithdrawTx() {
  if (s_) s_->withdraw();
}

uint32_t CSerialComm::Read(uint8_t* buffer, uint32_t size) {
  if (!s_) return 0;
  return static_cast<uint32_t>(s_->rxBuf.Read(buffer, size));
}

// The event is auto-reset, so after a wake-up the caller should Read until it gets 0, as several
// frames may share one signal.
uint32_t CSerialComm::GetEvent() { return s_ ? s_->rxBuf.event().handle() : 0; }

uint32_t CSerialComm::GetOccupiedTxBuffer() {
  if (!s_) return 0;
  const size_t size = s_->txBuf.size();
  // A ring without storage, as before startThreads(), can take nothing and is reported as full.
  // Otherwise 16384 bytes of 65536 give 25.
  if (size == 0) return 100;
  return static_cast<uint32_t>(s_->txBuf.Count() * 100 / size);
}

int CSerialComm::GetRxStatus() { return s_ && s_->rxInProgress ? 1 : 0; }

uint32_t CSerialComm::GetTxBufferDataSize() { return s_ ? static_cast<uint32_t>(s_->txBuf.Count()) : 0; }

// Has no effect without a session, and each new session begins again with kDefaultBlockSize, so it
// has to be called after StartCommunication.
void CSerialComm::SetSerialBlocksize(uint32_t size) {
  // The length byte carries at most 255; a size of 0 would send nothing.
  if (s_) s_->blockSize = size == 0 ? 1 : (size > kMaxBlockPayload ? kMaxBlockPayload : size);
}

// Needs no connection, only the settings under keyPath. Returns 0 when the buffer is null or the
// settings or the file cannot be read. A result of 1 with the buffer untouched means that the file
// gave no version.
int CSerialComm::GetFirmwareFileVersion(const char* keyPath, char* buffer) {
  if (buffer == nullptr) return 0;
  SerialSettings settings;
  try {
    settings = readSerialSettings(keyPath, nullptr);
  } catch (const linklayer::CErrorException& e) {
    linklayer::traceInitFailure(e);
    return 0;
  }
  std::optional<std::string> version;
  if (!linklayer::readFirmwareFileVersion(settings.firmware, &version)) return 0;
  if (version) {
    // The caller's buffer must hold 80 bytes: up to 79 of text, longer versions being cut, and the
    // terminator.
    const size_t n = std::min<size_t>(version->size(), 79);
    std::memcpy(buffer, version->data(), n);
    buffer[n] = '\0';
  }
  return 1;
}

void CSerialComm::TraceHwSwInfo() const {
  // The name fields may be filled to the last byte without a terminator, so bounded copies are
  // made for %s.
  const std::string name1(hwSwInfo_.name1, strnlen(hwSwInfo_.name1, sizeof hwSwInfo_.name1));
  const std::string name2(hwSwInfo_.name2, strnlen(hwSwInfo_.name2, sizeof hwSwInfo_.name2));
  trace("-->Serialnr :%06d Prod.Date : %04lu\n", static_cast<int>(hwSwInfo_.serialNumber),
        static_cast<unsigned long>(hwSwInfo_.productionDate));
  trace("-->%s %s\n\n", name1.c_str(), name2.c_str());
}

}  // namespace linkserial
