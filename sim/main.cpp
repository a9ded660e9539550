// boxsim: serves a simulated box over TCP (and the discovery answer) until
// stdin closes or --duration passes. See sim/README.md.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "boxsim/simulator.h"
#include "platform/time.h"

namespace {

const char* kUsage =
    "usage: boxsim [options]\n"
    "  --config FILE        settings (key = value lines)\n"
    "  --set KEY=VALUE      one setting (after --config; may repeat)\n"
    "  --listen ADDRESS     TCP address (default 127.0.0.1)\n"
    "  --port N             TCP port (default 0: a free port)\n"
    "  --discovery PORT     answer \"SCTKV WHO-IS\" on this UDP port (1602)\n"
    "  --duration SECONDS   run this long (0: until killed); default: until stdin closes\n"
    "  faults: --drop N  --delay MS  --duplicate N  --corrupt OFFSET\n"
    "          --garbage HEXBYTES  --silent  --unplug-after N\n";

bool number(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul || text[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool hexBytes(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint32_t v = 0;
    if (!number("0x" + text.substr(i, 2), &v)) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "boxsim: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    boxsim::BoxConfig config;
    std::string settings;  // --set lines, applied after the file
    std::string configFile, address = "127.0.0.1";
    uint32_t port = 0, discoveryPort = 0, duration = 0;
    bool discovery = false, haveDuration = false, silent = false;
    uint32_t drop = 0, delay = 0, duplicate = 0, corrupt = 0, unplugAfter = 0;
    bool haveCorrupt = false, haveUnplug = false;
    std::vector<uint8_t> garbage;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      auto value = [&](std::string* out) {
        if (i + 1 >= args.size()) return false;
        *out = args[++i];
        return true;
      };
      auto num = [&](uint32_t* out) {
        std::string v;
        return value(&v) && number(v, out);
      };
      std::string v;
      bool ok = true;
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (a == "--config") ok = value(&configFile);
      else if (a == "--set") { ok = value(&v); settings += v + "\n"; }
      else if (a == "--listen") ok = value(&address);
      else if (a == "--port") ok = num(&port) && port <= 0xFFFF;
      else if (a == "--discovery") { discovery = true; ok = num(&discoveryPort) && discoveryPort <= 0xFFFF; }
      else if (a == "--duration") { haveDuration = true; ok = num(&duration); }
      else if (a == "--drop") ok = num(&drop);
      else if (a == "--delay") ok = num(&delay);
      else if (a == "--duplicate") ok = num(&duplicate);
      else if (a == "--corrupt") { haveCorrupt = true; ok = num(&corrupt); }
      else if (a == "--garbage") ok = value(&v) && hexBytes(v, &garbage);
      else if (a == "--silent") silent = true;
      else if (a == "--unplug-after") { haveUnplug = true; ok = num(&unplugAfter); }
      else return fail("unknown option " + a);
      if (!ok) return fail("bad or missing value for " + a);
    }

    std::string error;
    if (!configFile.empty() && !boxsim::loadConfigFile(configFile, &config, &error)) return fail(error);
    if (!settings.empty() && !boxsim::applyConfigText(settings, &config, &error))
      return fail("--set " + error);

    boxsim::Simulator sim(config);
    boxsim::Faults& f = sim.faults();
    if (drop) f.dropAnswers(drop);
    if (delay) f.delayAnswers(delay);
    if (duplicate) f.duplicateAnswers(duplicate);
    if (haveCorrupt) f.corruptNextAnswer(corrupt);
    if (!garbage.empty()) f.injectGarbage(garbage);
    if (silent) f.setSilent(true);
    if (haveUnplug) f.unplugAfterAnswers(unplugAfter);

    const uint16_t bound = sim.startTcp(address, static_cast<uint16_t>(port), &error);
    if (bound == 0) {
      std::fprintf(stderr, "boxsim: cannot listen on %s:%u: %s\n", address.c_str(), port, error.c_str());
      return 1;
    }
    // The first line is the port alone, for scripts.
    std::printf("%u\n", bound);
    if (discovery) {
      const uint16_t udp = sim.startDiscovery(static_cast<uint16_t>(discoveryPort), &error);
      if (udp == 0) {
        std::fprintf(stderr, "boxsim: discovery on UDP %u failed: %s\n", discoveryPort, error.c_str());
        return 1;
      }
      std::printf("discovery %u\n", udp);
    }
    std::fflush(stdout);

    if (haveDuration && duration == 0) {
      for (;;) plat::sleepUnscaled(60000);
    } else if (haveDuration) {
      plat::sleepUnscaled(duration * 1000);
    } else {
      while (std::cin.get() != std::char_traits<char>::eof()) {
      }
    }
    sim.stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "boxsim: %s\n", e.what());
    return 1;
  }
}
