/*
 * Searches in two phases: one thread collects the answers to a single query, then one thread per
 * idle box tests its Tk port. The list is complete before the first probe starts, because the
 * probe threads hold references into it. Time limits are differences of unsigned tick counts,
 * which stay right when the counter wraps.
 */
#include "BoxFinder.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/net.h"
#include "platform/time.h"

namespace ptsetup {
namespace {

constexpr uint32_t kStepMs = 100;
constexpr uint8_t kProbe[] = {0x01, 0x00, 0x00, 0x00, 0x07, 0x02};
// 6 + 1 = 7 bytes.
constexpr size_t kProbeAnswerMin = sizeof kProbe + 1;

bool sameBox(const netdisc::IAmAnswer& a, const netdisc::IAmAnswer& b) {
  return a.serialNumber == b.serialNumber && a.address == b.address;
}

}  // namespace

const char* stateText(BoxState state) {
  switch (state) {
    case BoxState::Reachable: return "reachable";
    case BoxState::Busy: return "busy";
    case BoxState::NotReachable: break;
  }
  return "not reachable";
}

BoxState probeBox(const std::string& address, uint32_t tkPort, const FindLimits& limits) {
  // The range check must precede the cast to 16 bits, where 70000 would become port 4464.
  if (tkPort == 0 || tkPort > 65535 || !netdisc::isDottedIpv4(address)) return BoxState::NotReachable;
  auto stream = plat::net::TcpStream::connect(address, static_cast<uint16_t>(tkPort), limits.connectMs);
  if (!stream || !stream->sendAll(kProbe, sizeof kProbe)) return BoxState::NotReachable;
  // The answer may arrive in pieces: count what comes within the time.
  const uint32_t start = plat::tickMs();
  size_t got = 0;
  uint8_t buf[256];
  while (got < kProbeAnswerMin) {
    const uint32_t spent = plat::tickMs() - start;
    if (spent >= limits.probeAnswerMs) break;
    // Each wait gets just the time left: after 1500 of 2000 ms it is at most 500 ms.
    const long n = stream->receive(buf, sizeof buf, limits.probeAnswerMs - spent);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  stream->shutdown();
  return got >= kProbeAnswerMin ? BoxState::Reachable : BoxState::NotReachable;
}

FindResult findBoxes(const netdisc::Target& target, const std::function<bool()>& stop,
                     const FindLimits& limits) {
  FindResult result;
  auto query = netdisc::Query::send(target, &result.error);
  if (!query) return result;

  const uint32_t start = plat::tickMs();
  uint32_t lastDatagram = start;
  while (result.boxes.size() < limits.maxBoxes && !(stop && stop())) {
    const uint32_t now = plat::tickMs();
    if (now - start >= limits.answerPhaseMs || now - lastDatagram >= netdisc::kQuietMs) break;
    // The shortest limit wins: 2950 ms into a 3000 ms phase, this waits at most 50 ms. The check
    // above has left both differences below their limits, so neither subtraction can go below
    // zero.
    const uint32_t wait = std::min({kStepMs, limits.answerPhaseMs - (now - start),
                                    netdisc::kQuietMs - (now - lastDatagram)});
    auto datagram = query->receive(wait);
    if (!datagram) continue;
    // Updated before parsing, so duplicates and unreadable datagrams also restart the quiet
    // period.
    lastDatagram = plat::tickMs();
    ++result.datagrams;
    auto answer = netdisc::parseIAm(datagram->data);
    if (!answer) continue;
    const bool known = std::any_of(result.boxes.begin(), result.boxes.end(),
                                   [&](const FoundBox& box) { return sameBox(box.answer, *answer); });
    if (known) continue;
    FoundBox box;
    // busy() is read before the answer is moved away.
    box.state = answer->busy() ? BoxState::Busy : BoxState::NotReachable;
    box.answer = std::move(*answer);
    result.boxes.push_back(std::move(box));
  }
  if (stop && stop()) return result;

  std::vector<std::thread> probes;
  for (FoundBox& box : result.boxes) {
    if (box.state == BoxState::Busy) continue;
    try {
      // Each thread writes the state of its own box, so no lock is needed.
      probes.emplace_back([&box, &limits] { box.state = probeBox(box.answer.address, box.answer.tkPort, limits); });
    } catch (const std::system_error&) {
      break;  // no more threads: the rest stay "not reachable"
    }
  }
  // Reached after a failed thread start too; destroying a joinable std::thread would end the
  // program.
  for (auto& probe : probes) probe.join();
  return result;
}

std::string portsText(uint32_t ipPort, uint32_t tkPort) {
  return std::to_string(ipPort) + "/ " + std::to_string(tkPort);
}

// The blank in the format matches any amount of white space, even none, so "10/20" and "10/ 20"
// both give 10 and 20. On failure the outputs stay untouched.
bool parsePortsText(const std::string& text, uint32_t* ipPort, uint32_t* tkPort) {
  unsigned a = 0, b = 0;
  if (std::sscanf(text.c_str(), "%u/ %u", &a, &b) != 2) return false;
  *ipPort = a;
  *tkPort = b;
  return true;
}

}  // namespace ptsetup
