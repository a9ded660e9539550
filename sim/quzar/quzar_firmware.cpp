/*
 * Answers the objects a transport hands to receive(), which picks a handler by the group byte.
 * Replies, K-line output and CAN frames from other nodes all leave through emit(), which calls the
 * sink under one lock; without a sink they are dropped. CanPort joins the firmware to the CAN bus
 * in both directions: onCanFrame() filters what comes in, and canL2() sends what the PC asks for.
 * The bus-on flag starts off, so no frame passes until the PC has sent the object that turns it
 * on.
 */
#include "quzar/quzar_firmware.h"

#include <algorithm>
#include <cstring>

#include "platform/time.h"

namespace boxsim::quzar {

namespace {

constexpr uint8_t kGroupDriver = 0x00, kGroupDirect = 0x01, kGroupGlob = 0x02, kGroupCan = 0x03,
                  kGroupHwSwInfo = 0x40, kGroupKLine = 0xF0, kGroupSys = 0xFF;
constexpr uint8_t kGeneralError = 0xFF;
constexpr uint8_t kCanRxObjectInd = 25;

// Fills a fixed-width field and leaves at least one zero at its end: width 9 takes 8 characters
// and cuts the rest. It relies on the field being zero beforehand, as resize() and the callers'
// buffers provide.
void putText(std::vector<uint8_t>& o, size_t at, size_t width, const std::string& text) {
  if (o.size() < at + width) o.resize(at + width, 0);
  const size_t n = std::min(text.size(), width - 1);
  std::memcpy(o.data() + at, text.data(), n);
}

void put16(std::vector<uint8_t>& o, size_t at, uint16_t v) {
  o[at] = static_cast<uint8_t>(v);
  o[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Reads least significant byte first. An object too short for the field gives 0, which canL2()
// takes as "keep the bit rate" or, for the mask, "accept every frame".
uint32_t get32(std::span<const uint8_t> o, size_t at) {
  if (o.size() < at + 4) return 0;
  return o[at] | (o[at + 1] << 8) | (o[at + 2] << 16) | (uint32_t{o[at + 3]} << 24);
}

}  // namespace

// The object is 18 bytes long whatever the frame's length; byte 5 tells how many of the 8 data
// bytes count.
std::vector<uint8_t> rxObjectInd(const can::CanFrame& f, uint8_t channel) {
  std::vector<uint8_t> o(18, 0);
  o[0] = 18;
  o[1] = kGroupCan;
  o[2] = kCanRxObjectInd;
  o[3] = channel;
  o[5] = static_cast<uint8_t>((f.len & 0x0F) | (f.extended ? 0x80 : 0));
  if (f.extended) {
    // The shift moves the 29 bits up against bit 31: 0x18DAF110 becomes C6 D7 88 80.
    const uint32_t d = f.id << 3;
    o[6] = static_cast<uint8_t>(d >> 24);
    o[7] = static_cast<uint8_t>(d >> 16);
    o[8] = static_cast<uint8_t>(d >> 8);
    o[9] = static_cast<uint8_t>(d);
  } else {
    // 0x7E1 becomes FC 20: the upper eight bits, then the lower three at the top of the next byte.
    o[6] = static_cast<uint8_t>(f.id >> 3);
    o[7] = static_cast<uint8_t>((f.id & 7) << 5);
  }
  std::memcpy(o.data() + 10, f.data.data(), std::min<size_t>(f.len, 8));
  return o;
}

// Reverses the layout of rxObjectInd(), but accepts an object that ends with its last data byte. A
// length above 8 is cut to 8. On false, *f may already be partly written and must not be used.
bool frameFromTxObject(std::span<const uint8_t> o, can::CanFrame* f) {
  if (o.size() < 10) return false;
  f->extended = (o[5] & 0x80) != 0;
  f->len = std::min<uint8_t>(o[5] & 0x0F, 8);
  if (o.size() < 10u + f->len) return false;
  if (f->extended) {
    f->id = ((uint32_t{o[6]} << 24) | (o[7] << 16) | (o[8] << 8) | o[9]) >> 3;
  } else {
    f->id = (uint32_t{o[6]} << 3) | (o[7] >> 5);
  }
  f->data = {};
  std::memcpy(f->data.data(), o.data() + 10, f->len);
  return true;
}

class QuzarFirmware::CanPort : public can::CanNode {
 public:
  CanPort(QuzarFirmware& fw, std::shared_ptr<can::CanBus> bus) : fw_(fw), bus_(std::move(bus)) {
    bus_->attach(this);
  }
  ~CanPort() override { bus_->detach(this); }
  void onCanFrame(const can::CanFrame& f) override { fw_.onCanFrame(f); }
  void send(const can::CanFrame& f) { bus_->transmit(this, f); }

 private:
  QuzarFirmware& fw_;
  std::shared_ptr<can::CanBus> bus_;
};

QuzarFirmware::QuzarFirmware(FirmwareInfo info, std::shared_ptr<can::CanBus> can,
                             std::shared_ptr<line::LineBus> kline)
    : info_(std::move(info)), can_(std::move(can)), kline_(std::move(kline)), startUs_(plat::tickUs()) {
  // Frames may arrive as soon as the port is attached, even before the constructor ends. They are
  // dropped because busOn_ is still false.
  if (can_) canPort_ = std::make_unique<CanPort>(*this, can_);
  klinePart_ = std::make_unique<KLinePart>(kline_, [this](std::span<const uint8_t> o) { emit(o); });
}

QuzarFirmware::~QuzarFirmware() {
  // Both parts call back into emit(). Left to the member order, outMu_ and sink_ would be
  // destroyed before them, so they are taken off their buses here first.
  canPort_.reset();
  klinePart_.reset();
}

void QuzarFirmware::setSink(Sink sink) {
  // The lock makes this wait for a running sink call, so the old sink is no longer in use once the
  // call returns.
  std::lock_guard<std::mutex> lock(outMu_);
  sink_ = std::move(sink);
}

void QuzarFirmware::emit(std::span<const uint8_t> objects) {
  std::lock_guard<std::mutex> lock(outMu_);
  if (sink_) sink_(objects);
}

void QuzarFirmware::sendRaw(std::span<const uint8_t> objects) { emit(objects); }

void QuzarFirmware::answerNext(uint8_t group, uint8_t oid, std::vector<uint8_t> objects) {
  std::lock_guard<std::mutex> lock(faultMu_);
  // One replacement is kept per group and object; a second call before the request arrives
  // overwrites the first.
  replaced_[{group, oid}] = std::move(objects);
}

void QuzarFirmware::confirm(uint8_t group, uint8_t oid, std::vector<uint8_t> payload) {
  // The length byte counts itself, group and object: payload 00 00 for object 5 of group 3 gives
  // 05 03 05 00 00. The payload may hold at most 252 bytes, which is why generalError() cuts its
  // text there.
  std::vector<uint8_t> o = {static_cast<uint8_t>(3 + payload.size()), group, oid};
  o.insert(o.end(), payload.begin(), payload.end());
  emit(o);
}

void QuzarFirmware::generalError(const std::string& text) {
  std::vector<uint8_t> payload(text.begin(), text.begin() + static_cast<long>(std::min<size_t>(text.size(), 252)));
  confirm(kGroupGlob, kGeneralError, std::move(payload));
}

void QuzarFirmware::sendDebugText(const std::string& text) {
  generalError(!text.empty() && text[0] == '$' ? text : "$" + text);
}

void QuzarFirmware::sendFlowStatus(bool stop) {
  const uint8_t o[] = {6, kGroupSys, 4, 0, static_cast<uint8_t>(stop ? 1 : 0), 0};
  emit(o);
}

void QuzarFirmware::flood(uint32_t count, uint32_t perCall, uint32_t bytesPerSecond) {
  // A perCall of 0 would divide by zero in the batch test below.
  perCall = std::max<uint32_t>(perCall, 1);
  std::vector<uint8_t> batch;
  const uint64_t startUs = plat::tickUs();
  uint64_t sentBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    can::CanFrame f;
    f.id = 0x7E8;
    f.len = 8;
    f.data = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
              static_cast<uint8_t>(i), 0, 0, 0, 0};
    auto o = rxObjectInd(f);
    batch.insert(batch.end(), o.begin(), o.end());
    // The second condition sends the unfinished last batch: 20 objects with perCall 16 go out as
    // 16 and 4.
    if ((i + 1) % perCall == 0 || i + 1 == count) {
      if (bytesPerSecond > 0) {
        // Each batch is due by the bytes sent since the start, so one late batch does not delay
        // all that follow. At 288000 bytes per second, the second batch of 16 objects (288 bytes
        // each) is due after 1000 us. Waits of up to 1 ms are skipped.
        const uint64_t dueUs = startUs + sentBytes * 1000000 / bytesPerSecond;
        const uint64_t now = plat::tickUs();
        if (dueUs > now + 1000) plat::sleepUnscaled(static_cast<uint32_t>((dueUs - now) / 1000));
      }
      sentBytes += batch.size();
      emit(batch);
      batch.clear();
    }
  }
}

void QuzarFirmware::receive(std::span<const uint8_t> o) {
  if (o.size() < 3 || o[0] < 3 || o[0] > o.size()) return generalError("illegal object length");
  // Bytes after the stated length are cut off, so the handlers can take o.size() as the object's
  // length.
  o = o.first(o[0]);
  ++received_;
  {
    std::unique_lock<std::mutex> lock(faultMu_);
    auto r = replaced_.find({o[1], o[2]});
    if (r != replaced_.end()) {
      const std::vector<uint8_t> answer = std::move(r->second);
      replaced_.erase(r);
      // The lock is released before the sink runs, so answerNext() is not held up by a slow
      // transport. The handler is skipped altogether: a replaced transmit request puts no frame on
      // the bus.
      lock.unlock();
      return emit(answer);
    }
  }
  switch (o[1]) {
    case kGroupDriver:
      if (o[2] == 0) return hwSwInfo();
      return generalError("driver group object sent to the box");
    case kGroupDirect:
      return emit(o);
    case kGroupGlob:
      return glob(o);
    case kGroupCan:
      return canL2(o);
    case kGroupKLine:
      return klinePart_->receive(o);
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "unknown group 0x%02x", o[1]);
      return generalError(text);
    }
  }
}

void QuzarFirmware::hwSwInfo() {
  std::vector<uint8_t> o(64, 0);
  o[0] = 64;
  o[1] = kGroupHwSwInfo;
  o[2] = 0;
  std::memcpy(o.data() + 4, &info_.serialNumber, 4);
  putText(o, 8, 9, info_.shortName);
  putText(o, 17, 9, info_.versionCode);
  putText(o, 26, 32, info_.longName);
  put16(o, 60, info_.runningCode);
  emit(o);
}

void QuzarFirmware::glob(std::span<const uint8_t> o) {
  if (o[2] != 2) return generalError("glob: unknown object");
  std::vector<uint8_t> c = {0, kGroupGlob, 3};
  putText(c, 3, 9, info_.firmwareCode);
  putText(c, 12, 9, info_.shortName);
  putText(c, 21, 6, info_.versionCode);
  c.insert(c.end(), info_.longName.begin(), info_.longName.end());
  c.push_back(0);
  // The length must fit one byte, so a long name is cut to keep the whole object within 255 bytes.
  // Byte 0 is filled in last because the size is known only now.
  c[0] = static_cast<uint8_t>(std::min<size_t>(c.size(), 255));
  c.resize(c[0]);
  emit(c);
}

void QuzarFirmware::canL2(std::span<const uint8_t> o) {
  const uint8_t oid = o[2];
  const uint8_t channel = o.size() > 3 ? o[3] : 0;
  switch (oid) {
    case 2:  // channel info: channel, state, bit rate
      return confirm(kGroupCan, 3,
                     {channel, static_cast<uint8_t>(busOn_ ? 1 : 0), 0, 0, 0, 0, 0});
    case 4: {  // setup: [4..7] bit rate
      const uint32_t rate = get32(o, 4);
      // A rate of 0 or a missing bus changes nothing, but the PC still gets its confirmation.
      if (rate != 0 && can_) can_->setBitRate(rate);
      return confirm(kGroupCan, 5, {channel, 0});
    }
    case 6:  // acceptance: [4..7] code, [8..11] mask (0 bits: don't care)
      maskCode_[0] = get32(o, 4);
      maskCode_[1] = get32(o, 8);
      return confirm(kGroupCan, 7, {channel, 0});
    case 8:
      busOn_ = true;
      return confirm(kGroupCan, 9, {channel, 0});
    case 10:
      busOn_ = false;
      return confirm(kGroupCan, 11, {channel, 0});
    case 16:
      return confirm(kGroupCan, 17, {channel, 0, 0});
    case 20: {
      can::CanFrame f;
      uint8_t error = 0;
      // Error 1 means the bus is off, 2 a malformed object; the PC is answered in both cases.
      // Without a CAN bus the request is confirmed with 0, but nothing is sent or counted.
      if (!busOn_) error = 1;
      else if (!frameFromTxObject(o, &f)) error = 2;
      if (error == 0 && canPort_) {
        canPort_->send(f);
        ++framesSent_;
      }
      return confirm(kGroupCan, 21, {channel, error});
    }
    case 28:
      return confirm(kGroupCan, 29, {channel, 64, 0});
    case 48:
    case 50:
      return confirm(kGroupCan, static_cast<uint8_t>(oid + 1), {channel, 0});
    default:
      return generalError("CanL2: unknown object");
  }
}

void QuzarFirmware::onCanFrame(const can::CanFrame& f) {
  if (!busOn_) return;
  const uint32_t code = maskCode_[0], mask = maskCode_[1];
  // Only bits set in the mask are compared: code 0x7E8 with mask 0x7F8 passes 0x7EA and drops
  // 0x7DF. The initial mask of 0 passes every identifier.
  if ((f.id & mask) != (code & mask)) return;
  emit(rxObjectInd(f));
}

}  // namespace boxsim::quzar
