// boxsim: serves a simulated box over TCP (and the discovery answer), and
// on request over the simulated USB bus and a serial line, all of them in
// front of one simulated vehicle, until stdin closes or --duration passes.
// See sim/README.md.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/device_key.h"
#include "boxsim/fault_options.h"
#include "boxsim/simulator.h"
#include "quzarserial/quzar_serial_box.h"
#include "serialbox/serial_box.h"
#include "can/can_firmware.h"
#include "kline/line_vehicle.h"
#include "vehicle/scenario.h"
#include "usbbox/usb_box.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

const char* kUsage =
    "usage: boxsim [options]\n"
    "  --config FILE        settings (key = value lines)\n"
    "  --set KEY=VALUE      one setting (after --config; may repeat)\n"
    "  --scenario FILE      the simulated vehicle (default: the built-in one)\n"
    "  --fault SPEC         a fault of the vehicle (may repeat): silent:UNIT, late:UNIT:MS,\n"
    "                       broken-byte:UNIT:N (K-line), error-frames:BUS:N (CAN)\n"
    "  --listen ADDRESS     TCP address (default 127.0.0.1)\n"
    "  --port N             TCP port (default 0: a free port)\n"
    "  --discovery PORT     answer \"SCTKV WHO-IS\" on this UDP port (1602)\n"
    "  --serial SOCKET      also serve the box on RS-232 at a virtual port socket\n"
    "  --pty                also serve the box on RS-232 at a new pty (path printed)\n"
    "  --serial-loader X.Y  the serial box is a Tessel+ KV whose loader in flash (version\n"
    "                       X.Y) can be replaced (sim/README.md, \"The box whose loader can\n"
    "                       be replaced\"); DTR is its reset line\n"
    "  --quzar-serial SOCKET  serve a Quzar box on RS-232 at a virtual port socket\n"
    "  --quzar-pty          serve a Quzar box on RS-232 at a new pty (path printed)\n"
    "  --registry DIR       write the J2534 device key for this box into DIR/machine.reg\n"
    "                       (created or updated; use QUARVO_REGISTRY_DIR=DIR); then\n"
    "                       run until killed unless --duration says otherwise\n"
    "  --duration SECONDS   run this long (0: until killed); default: until stdin closes\n"
    "  --control FILE       read run-time commands (as on stdin) from lines appended to FILE\n"
    "  faults (on every box served: TCP, USB and serial):\n"
    "          --drop N  --delay MS  --duplicate N  --corrupt OFFSET\n"
    "          --garbage HEXBYTES  --silent  --unplug-after N\n"
    "  USB box on the simulated bus (sim/README.md, \"The USB box\"):\n"
    "  --usb DIR            plug a USB box into the bus folder DIR\n"
    "  --usb-product N      3, 4, 8 or 13 (default 4)\n"
    "  --usb-serial TEXT    serial number string (default 123456)\n"
    "  --usb-loader X.Y     loader version in the identification (default 1.3)\n"
    "  --usb-flash VERSION  product 13: firmware version kept in flash\n"
    "  --usb-running VERSION  the J2534 firmware already runs\n"
    "  --usb-bootloader     product 13: start as the bootloader device\n"
    "  --usb-serial A,B,..  several boxes on the bus, one per serial number\n"
    "  --usb-no-ident N     the next N identification queries get no answer\n"
    "  --usb-refuse-record N  the N-th download record is not acknowledged\n"
    "  Quzar personality of the USB box (sim/README.md, \"The Quzar box\"):\n"
    "  --usb-quzar          the box speaks Quzar objects (products 1, 4, 8)\n"
    "  --quzar-loader V     1.01 (24-byte answer) or 1.02 (22 bytes, default)\n"
    "  --quzar-running      the Quzar firmware already runs\n"
    "  commands on stdin or in the control file (one a line):\n"
    "    fault [clear] [fault options] (every box) | quzar stop | quzar resume |\n"
    "    quzar debug TEXT | quzar flood N | quzar split | quzar batch N | unplug-mid | unplug\n";

// Base 0 lets strtoul take decimal, 0x hex and octal with a leading 0, so "010" is 8. Empty text
// needs its own test because strtoul would stop at the terminator and look successful. A leading
// minus is refused because strtoul would negate the value instead of failing. *out stays untouched
// on failure.
bool number(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul || text[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The result is the exit status main passes on: 2 for a bad command line or an input it names,
// while failures to bring up a box or a port return 1. The address of this function also serves to
// locate the running executable for the device key.
int fail(const std::string& message) {
  std::fprintf(stderr, "boxsim: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    boxsim::BoxConfig config;
    std::string settings;  // --set lines, applied after the file
    std::string configFile, scenarioFile, address = "127.0.0.1";
    std::vector<std::string> vehicleFaults;  // --fault, applied to the scenario
    uint32_t port = 0, discoveryPort = 0, duration = 0;
    // haveDuration tells a missing --duration (run until stdin closes) from --duration 0 (run
    // until killed); the number alone cannot, since both leave it at 0.
    bool discovery = false, haveDuration = false;
    boxsim::FaultOptions faults;
    std::string controlFile;
    std::string serialSocket;
    bool pty = false;
    std::string serialLoader;
    std::string quzarSerialSocket;
    bool quzarPty = false;
    std::string usbDir;
    boxsim::UsbBoxConfig usb;
    uint32_t usbNoIdent = 0, usbRefuseRecord = 0;
    std::string registryDir;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
      // The reference is bound once per pass, so it still names the option after value() has moved
      // i on to the argument. The error messages below rely on that.
      const std::string& a = args[i];
      // Takes the next argument whatever it looks like and advances i, so the loop does not read
      // it again as an option. It returns false, with *out unchanged, when the option is the last
      // word.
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
      std::string faultError;
      // The link fault options are tried first. A true result with an error text means the option
      // was recognised but its value was bad; a true result without one means it is done, and i
      // has been handed over so that its value can be skipped too.
      if (boxsim::takeFaultOption(args, &i, &faults, &faultError)) {
        if (!faultError.empty()) return fail(faultError);
        continue;
      }
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (a == "--config") ok = value(&configFile);
      else if (a == "--set") { ok = value(&v); settings += v + "\n"; }
      else if (a == "--scenario") ok = value(&scenarioFile);
      else if (a == "--fault") { ok = value(&v); vehicleFaults.push_back(v); }
      else if (a == "--listen") ok = value(&address);
      else if (a == "--port") ok = num(&port) && port <= 0xFFFF;
      else if (a == "--discovery") { discovery = true; ok = num(&discoveryPort) && discoveryPort <= 0xFFFF; }
      else if (a == "--registry") ok = value(&registryDir) && !registryDir.empty();
      else if (a == "--duration") { haveDuration = true; ok = num(&duration); }
      else if (a == "--control") ok = value(&controlFile) && !controlFile.empty();
      else if (a == "--serial") ok = value(&serialSocket);
      else if (a == "--pty") pty = true;
      else if (a == "--serial-loader") ok = value(&serialLoader);
      else if (a == "--quzar-serial") ok = value(&quzarSerialSocket);
      else if (a == "--quzar-pty") quzarPty = true;
      else if (a == "--usb") ok = value(&usbDir);
      else if (a == "--usb-product") {
        uint32_t p = 0;
        // Product 1 is accepted besides the numbers listed for --usb-product, because the Quzar
        // personality offers it. The check runs before the loop goes on, so a refused number never
        // reaches a box.
        ok = num(&p) && (p == 1 || p == 3 || p == 4 || p == 8 || p == 13);
        usb.productId = static_cast<uint16_t>(p);
      } else if (a == "--usb-serial") ok = value(&usb.serial);
      else if (a == "--usb-loader") {
        unsigned major = 0, minor = 0;
        // Both halves must be present and fit one byte, as they are stored in uint8_t fields:
        // "1.3" gives 1 and 3, while "1" or "1.300" is refused.
        ok = value(&v) && std::sscanf(v.c_str(), "%u.%u", &major, &minor) == 2 && major < 256 && minor < 256;
        usb.loaderMajor = static_cast<uint8_t>(major);
        usb.loaderMinor = static_cast<uint8_t>(minor);
      } else if (a == "--usb-flash") ok = value(&usb.flashVersion);
      else if (a == "--usb-running") ok = value(&usb.runningVersion);
      else if (a == "--usb-bootloader") usb.inBootloader = true;
      else if (a == "--usb-quzar") usb.quzar = true;
      else if (a == "--quzar-running") usb.quzarRunning = true;
      else if (a == "--quzar-loader") {
        ok = value(&v) && (v == "1.01" || v == "1.02");
        // Any text other than 1.01 lands on Loader102 here, which does no harm: ok is then false
        // unless the text was 1.02, and the program ends before the value is used.
        usb.quzarLoader = v == "1.01" ? boxsim::UsbBoxConfig::QuzarLoader::Bootloader101
                                      : boxsim::UsbBoxConfig::QuzarLoader::Loader102;
      } else if (a == "--usb-no-ident") ok = num(&usbNoIdent);
      else if (a == "--usb-refuse-record") ok = num(&usbRefuseRecord);
      else return fail("unknown option " + a);
      // The branches above only set ok, so this one test covers every option that takes a value. A
      // new option has to set ok as well to get its value checked.
      if (!ok) return fail("bad or missing value for " + a);
    }

    std::string error;
    // The --set lines were collected into one text with a newline after each, so they go through
    // the parser together and override what the file set. Both steps must come before the
    // simulator is built from config.
    if (!configFile.empty() && !boxsim::loadConfigFile(configFile, &config, &error)) return fail(error);
    if (!settings.empty() && !boxsim::applyConfigText(settings, &config, &error))
      return fail("--set " + error);

    boxsim::vehicle::Scenario scenario = boxsim::vehicle::defaultScenario();
    if (!scenarioFile.empty() && !boxsim::vehicle::loadScenarioFile(scenarioFile, &scenario, &error))
      return fail(error);
    // The specs are applied in command-line order and only once the scenario file is loaded, as
    // they change the scenario that is then in place. The first bad one ends the program before a
    // port is opened.
    for (const std::string& spec : vehicleFaults)
      if (!boxsim::vehicle::applyFault(scenario, spec, &error)) return fail(error);

    boxsim::Simulator sim(config);
    // Without a scenario file or a vehicle fault the simulator is left with the vehicle it starts
    // with.
    if (!scenarioFile.empty() || !vehicleFaults.empty()) sim.setScenario(scenario);
    // The link faults reach every box served; each box keeps its own count.
    std::vector<boxsim::Faults*> boxFaults{&sim.faults()};

    // With --port 0 the number actually bound is known only from this result. Everything after it,
    // the device key and the printed line included, uses bound and not port; 0 means failure.
    const uint16_t bound = sim.startTcp(address, static_cast<uint16_t>(port), &error);
    if (bound == 0) {
      std::fprintf(stderr, "boxsim: cannot listen on %s:%u: %s\n", address.c_str(), port, error.c_str());
      return 1;
    }
    // The key is in place before the port line: a script that waits for
    // that line may open the device at once.
    if (!registryDir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(registryDir, ec);
      ::setenv("QUARVO_REGISTRY_DIR", registryDir.c_str(), 1);
      boxsim::DeviceKey key;
      // The address of a function in this executable lets modulePath find the file it was loaded
      // from, and the library folder is derived from that place, not from the current directory.
      key.libraryDir = boxsim::libraryDirBeside(plat::modulePath(reinterpret_cast<const void*>(&fail)));
      key.address = address;
      key.port = bound;
      if (!boxsim::writeDeviceKey(config, key, &error)) {
        std::fprintf(stderr, "boxsim: cannot write the device key: %s\n", error.c_str());
        return 1;
      }
      // A missing library gives only a warning, since the key is already written and stays valid
      // when the library is built later. The error_code form of exists() reports trouble without
      // throwing.
      for (const char* lib : {"passthru32.so", "linknet.so"}) {
        const std::filesystem::path file = std::filesystem::path(key.libraryDir) / lib;
        if (!std::filesystem::exists(file, ec)) {
          std::fprintf(stderr, "boxsim: warning: %s does not exist yet (build it first)\n",
                       file.c_str());
        }
      }
      // Started in the background (`boxsim --registry DIR &`), stdin is
      // closed or belongs to the terminal: serve until killed.
      if (!haveDuration) {
        // A duration of 0 selects the endless wait at the end of main. An explicit --duration is
        // kept.
        haveDuration = true;
        duration = 0;
      }
    }
    // The first line is the port alone, for scripts.
    std::printf("%u\n", bound);
    if (!registryDir.empty()) {
      std::printf("registry %s [HKEY_LOCAL_MACHINE\\%s]\n",
                  plat::reg::hivePath(plat::reg::Root::LocalMachine).c_str(),
                  boxsim::deviceKeyPath(boxsim::DeviceKey{}).c_str());
    }
    // The flag is separate from the number, so --discovery 0 still starts the service. The port
    // printed is the one startDiscovery returned.
    if (discovery) {
      const uint16_t udp = sim.startDiscovery(static_cast<uint16_t>(discoveryPort), &error);
      if (udp == 0) {
        std::fprintf(stderr, "boxsim: discovery on UDP %u failed: %s\n", discoveryPort, error.c_str());
        return 1;
      }
      std::printf("discovery %u\n", udp);
    }
    // Boxes are held by pointer because boxFaults keeps addresses inside them, which must not move
    // when the vector grows. They are declared after sim, so an early return destroys them before
    // the simulator they are attached to.
    std::vector<std::unique_ptr<boxsim::UsbBox>> usbBoxes;
    if (!usbDir.empty()) {
      // The CAN bus and the K-line go into the shared settings before the loop copies them, so
      // each Quzar box gets the same two.
      if (usb.quzar) {
        usb.quzarCan = sim.can().bus("CAN1");
        usb.quzarKLine = sim.lines().kLine();
      }
      // The added comma ends the last serial number, so the loop needs no special case: "A,B"
      // becomes "A,B," and gives boxes A and B, and a plain "123456" gives one box.
      std::string serials = usb.serial + ",";
      for (size_t at = 0, comma; (comma = serials.find(',', at)) != std::string::npos; at = comma + 1) {
        boxsim::UsbBoxConfig one = usb;
        one.serial = serials.substr(at, comma - at);
        usbBoxes.push_back(std::make_unique<boxsim::UsbBox>(usbDir, one, config));
        auto& box = *usbBoxes.back();
        // Attaching, the identification fault and the refused record all come before plug(),
        // because a program watching the bus may talk to the box as soon as it appears there.
        sim.attach(box.box());  // the same vehicle behind every link
        boxFaults.push_back(&box.box().faults());
        if (usbNoIdent) box.silenceIdentification(usbNoIdent);
        if (usbRefuseRecord) box.refuseRecord(usbRefuseRecord);
        if (!box.plug(&error)) {
          std::fprintf(stderr, "boxsim: cannot plug the USB box into %s: %s\n", usbDir.c_str(), error.c_str());
          return 1;
        }
        std::printf("usb %s product %u\n", usbDir.c_str(), box.currentProduct());
        if (usb.quzar) std::printf("quzar box serial %s\n", one.serial.c_str());
      }
    }
    std::unique_ptr<boxsim::SerialBox> serialBox;
    if (!serialSocket.empty() || pty) {
      boxsim::SerialBoxConfig sc;
      // The version is parsed here and not in the option loop, so it is looked at only when a
      // serial box is served. Each half must fit one byte, as above.
      if (!serialLoader.empty()) {
        unsigned major = 0, minor = 0;
        if (std::sscanf(serialLoader.c_str(), "%u.%u", &major, &minor) != 2 || major > 255 || minor > 255) {
          std::fprintf(stderr, "boxsim: --serial-loader needs X.Y\n");
          return 2;
        }
        sc.replaceableLoader = true;
        sc.resetLine = boxsim::SerialBoxConfig::ResetLine::Dtr;
        sc.loaderMajor = static_cast<uint8_t>(major);
        sc.loaderMinor = static_cast<uint8_t>(minor);
      }
      serialBox = std::make_unique<boxsim::SerialBox>(config, sc);
      sim.attach(serialBox->box());
      boxFaults.push_back(&serialBox->box().faults());
      // When both --pty and --serial are given, the pty wins and the socket is not served.
      const bool served = pty ? serialBox->servePty(&error) : serialBox->serveVirtual(serialSocket, &error);
      if (!served) {
        std::fprintf(stderr, "boxsim: cannot serve the serial line: %s\n", error.c_str());
        return 1;
      }
      std::printf("serial %s\n", serialBox->path().c_str());
    }
    std::unique_ptr<boxsim::QuzarSerialBox> quzarSerial;
    if (!quzarSerialSocket.empty() || quzarPty) {
      boxsim::QuzarSerialBoxConfig qc;
      // The bus and the line are taken from sim, so this box talks to the same vehicle as the
      // others.
      qc.can = sim.can().bus("CAN1");
      qc.kline = sim.lines().kLine();
      quzarSerial = std::make_unique<boxsim::QuzarSerialBox>(qc);
      const bool served =
          quzarPty ? quzarSerial->servePty(&error) : quzarSerial->serveVirtual(quzarSerialSocket, &error);
      if (!served) {
        std::fprintf(stderr, "boxsim: cannot serve the Quzar serial line: %s\n", error.c_str());
        return 1;
      }
      std::printf("quzar serial %s\n", quzarSerial->path().c_str());
    }
    // Start-up faults go on after every box is up, so that none misses them.
    for (boxsim::Faults* f : boxFaults) faults.applyTo(*f);

    // Run-time commands, from stdin and from the control file, one at a time.
    std::mutex commandLock;
    // Splits the line on white space and ignores a blank one. "fault" goes to each entry of
    // boxFaults; other commands are passed on whole, so that text after "quzar debug" keeps its
    // spacing. The lock is needed because both the stdin loop and the control thread call this.
    auto command = [&](const std::string& line) {
      std::lock_guard<std::mutex> guard(commandLock);
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (words.empty()) return;
      if (words[0] == "fault") {
        boxsim::FaultOptions more;
        std::string error;
        // The words are parsed into a fresh FaultOptions and applied only when all of them are
        // good, so a faulty line changes nothing on any box.
        if (!boxsim::parseFaultWords({words.begin() + 1, words.end()}, &more, &error)) {
          std::fprintf(stderr, "boxsim: %s\n", error.c_str());
          return;
        }
        for (boxsim::Faults* f : boxFaults) more.applyTo(*f);
        return;
      }
      // Only the first USB box takes these commands, even when several are plugged in. Without a
      // USB box they are reported as unknown.
      if (usbBoxes.empty() || !boxsim::usbBoxCommand(*usbBoxes.front(), line))
        std::fprintf(stderr, "boxsim: unknown command: %s\n", line.c_str());
    };
    // The control file is read from its end at start: lines appended later
    // are commands (for a boxsim that runs in the background without stdin).
    // Its end is taken before the lines above reach stdout, so that a line
    // appended by a script that waited for them is never skipped.
    plat::Thread control;
    if (!controlFile.empty()) {
      std::streamoff end = 0;
      // Opening at the end makes tellg() the file size. A file that does not exist yet leaves end
      // at 0, so when it is created later it is read from its first byte.
      if (std::ifstream at(controlFile, std::ios::ate | std::ios::binary); at) end = at.tellg();
      // end is captured by copy because its block is left while the thread still runs. The rest is
      // captured by reference and must outlive the thread, which is why main stops it before
      // taking the boxes down.
      control = plat::Thread([&, end](plat::Event& exitEvent) {
        std::streamoff done = end;
        std::string pending;
        while (!exitEvent.wait(50)) {
          // The file is reopened at each poll, so it may appear late. If it cannot be opened, done
          // stays as it is and the next poll tries again.
          std::ifstream in(controlFile, std::ios::binary);
          if (!in || !in.seekg(done)) continue;
          std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          // The offset moves by the bytes actually read, so text appended during the read is
          // picked up by the next poll, neither lost nor run twice.
          done += static_cast<std::streamoff>(chunk.size());
          pending += chunk;
          // Only finished lines are run; the rest waits in pending. If one poll reads "fault --dr"
          // and the next "op 3" with its newline, the result is the single command "fault --drop
          // 3".
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            command(pending.substr(0, nl));
            pending.erase(0, nl + 1);
          }
        }
      });
    }
    // stdout to a pipe is buffered in full, so without this flush a script waiting for the port
    // line would not see it while the simulator runs.
    std::fflush(stdout);

    if (haveDuration && duration == 0) {
      // This loop has no exit, so the shutdown below is not reached; the process ends when it is
      // killed.
      for (;;) plat::sleepUnscaled(60000);
    } else if (haveDuration) {
      plat::sleepUnscaled(duration * 1000);
    } else {
      // Stdin is read only in this mode. With a duration, commands can come only through the
      // control file.
      std::string line;
      while (std::getline(std::cin, line)) command(line);
    }
    // The control thread goes first because its commands reach into the boxes. The boxes follow,
    // and the simulator whose vehicle they share stops last.
    control.stop(plat::Thread::kDefaultStopMs);
    usbBoxes.clear();
    quzarSerial.reset();
    serialBox.reset();
    sim.stop();
    return 0;
  } catch (const std::exception& e) {
    // Exceptions from the set-up or the run on this thread end up here as a message and status 1,
    // without the usage text.
    std::fprintf(stderr, "boxsim: %s\n", e.what());
    return 1;
  }
}
