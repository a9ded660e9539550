// ptsetup's command line, run as a program: the list, the changes of each
// page, the refusals, the search, and a J2534 application that finds the
// configured device only through ~/.passthru.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "PtsetupEnv.h"
#include "platform/net.h"
#include "boxsim/discovery.h"
#include "boxsim/simulator.h"
#include "tools/SimDevice.h"

namespace {

using ptsetup_test::Key;
using ptsetup_test::Root;

// Runs the built programs as child processes and judges them by exit code, printed text and the
// registry values they leave. The fixture prepares device keys and a temporary HOME, ptsetup()
// passes its arguments to run(), and run() gives one command line to the shell and returns an
// Outcome. The child inherits the environment of the test, so a variable has to be set before the
// call and the discovery files go to the temporary home. For the search and for the final test,
// simulators run inside the test process while the child talks to them.
struct Outcome {
  int code;
  std::string out;
};

// Runs a program of the build tree with the arguments (quoted for the shell); stdout and stderr.
Outcome run(const std::string& program, const std::string& args) {
  // The arguments go to the shell as they are. Device names therefore stand in single quotes in
  // the tests, as they contain blanks and sometimes parentheses.
  const std::string command = testenv::buildDir() + "/bin/" + program + " " + args + " 2>&1";
  // The code stays -1 if the pipe can't be opened, which no normal exit status equals.
  Outcome r{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  // Reading to the end comes first, so a child with much output doesn't block on a full pipe.
  // pclose() then waits for it and returns a wait status, not an exit code; a child ended by a
  // signal gives -1.
  const int status = ::pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Outcome ptsetup(const std::string& args) { return run("ptsetup", args); }

class Command : public ptsetup_test::PtsetupTest {};

TEST_F(Command, ListShowsEachDeviceWithItsPage) {
  // An empty list counts as a failure for scripts: the message comes with exit code 1.
  Outcome none = ptsetup("--list");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "No Pass Thru Device found !\n");

  // Baudrate is left out on purpose, to show "-" in the text and null in the JSON.
  auto relay = makerDevice("Dravik QUARVO - Relay+ KV");
  relay.setDword("ComPort", 2);
  relay.setDword("SerialBlockSize", 10);
  auto scout = makerDevice("Dravik QUARVO - Scout KV");
  scout.setString("IP Address", "10.0.0.7");
  scout.setDword("Tk Port", 6001);
  makerDevice("Dravik QUARVO - Slim KV");
  Outcome list = ptsetup("--list");
  EXPECT_EQ(list.code, 0);
  // The whole output is compared, so the order of the devices, the page names and the mode text
  // next to block size 10 are all fixed here.
  EXPECT_EQ(list.out,
            "Dravik QUARVO - Relay+ KV\n  page serial, ComPort 2, Baudrate -, SerialBlockSize 10 (Safe Mode)\n"
            "Dravik QUARVO - Scout KV\n  page network, IP Type -, IP Address 10.0.0.7, IP Port -, Tk Port 6001, "
            "Serialnumber -, Devicename -\n"
            "Dravik QUARVO - Slim KV\n  page slim\n");
  Outcome json = ptsetup("--list --json");
  EXPECT_EQ(json.code, 0);
  // Compares the beginning of one device's object; fields after Baudrate are left open.
  EXPECT_NE(json.out.find(R"({"device":"Dravik QUARVO - Relay+ KV","page":"serial","parameterKey":true,"ComPort":2,"Baudrate":null)"),
            std::string::npos)
      << json.out;
}

TEST_F(Command, ChangesTheValuesOfOnePage) {
  auto relay = makerDevice("Dravik QUARVO - Relay+ KV");
  auto bluetooth = makerDevice("Dravik QUARVO - Relay+ KV (Bluetooth)");
  auto scout = makerDevice("Dravik QUARVO - Scout KV");
  // Not named on the command line below, so it must survive the change of the other network
  // values.
  scout.setString("Serialnumber", "kept");

  Outcome r = ptsetup("--device 'Dravik QUARVO - Relay+ KV' --com 10 --baud 57600 --mode safe");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(relay.getDword("ComPort"), 10u);
  EXPECT_EQ(relay.getDword("Baudrate"), 57600u);
  EXPECT_EQ(relay.getDword("SerialBlockSize"), 10u);

  r = ptsetup("--device 'Dravik QUARVO - Relay+ KV (Bluetooth)' --mode bluetooth");
  EXPECT_EQ(bluetooth.getDword("SerialBlockSize"), 230u) << r.out;
  // A mode on its own writes the block size and creates no ComPort value.
  EXPECT_FALSE(bluetooth.getDword("ComPort"));

  // The two ports are the ends of the accepted range, 0 and 65535. "--by name" is stored as IP
  // Type 2.
  r = ptsetup("--device 'Dravik QUARVO - Scout KV' --ip 192.168.0.9 --ip-port 0 --tk-port 65535 --by name "
              "--devicename Scout");
  EXPECT_EQ(scout.getString("IP Address"), "192.168.0.9") << r.out;
  EXPECT_EQ(scout.getDword("IP Port"), 0u);
  EXPECT_EQ(scout.getDword("Tk Port"), 65535u);
  EXPECT_EQ(scout.getDword("IP Type"), 2u);
  EXPECT_EQ(scout.getString("Devicename"), "Scout");
  EXPECT_EQ(scout.getString("Serialnumber"), "kept");
}

TEST_F(Command, RefusesWhatThePagesWouldNotOffer) {
  // One device for each page, plus a Bluetooth one, whose offered modes differ from those of the
  // plain serial device.
  makerDevice("Dravik QUARVO - Relay+ KV");
  makerDevice("Dravik QUARVO - Relay+ KV (Bluetooth)");
  makerDevice("Dravik QUARVO - Scout KV");
  makerDevice("Dravik QUARVO - Slim KV");
  struct Case {
    std::string args;
    int code;
    std::string message;
  };
  // Exit code 2 stands for options that are wrong or don't fit the device, 3 for a device that
  // doesn't exist. The limits are tried just outside: 0 and 256 for --com, 65536 for --tk-port.
  const Case cases[] = {
      {"--device 'Dravik QUARVO - Relay+ KV' --com 0", 2, "--com must be a number from 1 to 255"},
      {"--device 'Dravik QUARVO - Relay+ KV' --com 256", 2, "--com must be a number from 1 to 255"},
      {"--device 'Dravik QUARVO - Relay+ KV' --baud 9600", 2, "--baud must be 57600 or 115200"},
      {"--device 'Dravik QUARVO - Relay+ KV' --mode bluetooth", 2, "is not offered"},
      {"--device 'Dravik QUARVO - Relay+ KV (Bluetooth)' --mode normal", 2, "(bluetooth only)"},
      {"--device 'Dravik QUARVO - Relay+ KV' --ip 1.2.3.4", 2, "is configured on the serial page"},
      {"--device 'Dravik QUARVO - Scout KV' --com 3", 2, "is configured on the network page"},
      {"--device 'Dravik QUARVO - Scout KV' --tk-port 65536", 2, "--tk-port must be a number from 0 to 65535"},
      {"--device 'Dravik QUARVO - Scout KV' --ip-port x", 2, "--ip-port must be a number"},
      {"--device 'Dravik QUARVO - Scout KV' --by mac", 2, "--by must be ip, serial or name"},
      {"--device 'Dravik QUARVO - Slim KV' --com 3", 2, "For Slim KV there is nothing to configure"},
      {"--device 'Dravik QUARVO - Scout KV'", 2, "needs serial options"},
      {"--device Nobody --com 3", 3, "no device 'Nobody'"},
      {"--com 3", 2, "usage: ptsetup"},
      {"--list --discover", 2, "usage: ptsetup"},
      {"--discover --discovery-target 225.0.0.36", 2, "is not ADDRESS:PORT[:LISTEN]"},
  };
  // Taken after the keys are written. Comparing the raw hive file at the end proves that none of
  // the refused calls changed anything.
  const std::string before = testenv::readFile(plat::reg::hivePath(Root::LocalMachine));
  for (const Case& c : cases) {
    const Outcome r = ptsetup(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  EXPECT_EQ(testenv::readFile(plat::reg::hivePath(Root::LocalMachine)), before) << "nothing written";
}

TEST_F(Command, DiscoverListsTheBoxesWithTheirState) {
  boxsim::Simulator box;
  const uint16_t tk = box.startTcp("127.0.0.1", 0);
  ASSERT_NE(tk, 0);
  boxsim::DiscoveryResponder responder;
  // The first box announces the live simulator's port and has an empty state; the second one,
  // added below, says "busy".
  boxsim::DiscoveryInfo info{"127.0.0.1", 6000, tk, 12345678, "Scout", ""};
  const uint16_t udp = responder.start("127.0.0.1", 0, "", info, {});
  ASSERT_NE(udp, 0);
  // Answers go back to the port the query came from, which fits the listen port 0 at the end of
  // the target.
  responder.setAnswerPort(0);
  responder.addBox({"127.0.0.1", 6000, tk, 87654321, "Other", "busy"});
  const std::string target = "--discovery-target 127.0.0.1:" + std::to_string(udp) + ":0";
  Outcome r = ptsetup("--discover " + target);
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string ports = "6000/ " + std::to_string(tk);
  char line[200];
  // Built with the same column widths as the expected table, because the port number differs from
  // run to run. In the next check "Other" is padded to 20 columns, which with the separating blank
  // makes 16 blanks before "busy".
  std::snprintf(line, sizeof line, "%-14s %-16s %-13s %-20s %s\n", "12345678", "127.0.0.1", ports.c_str(), "Scout",
                "reachable");
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Other                busy\n"), std::string::npos) << r.out;

  ::setenv("QUARVO_DISCOVERY", ("127.0.0.1:" + std::to_string(udp) + ":0").c_str(), 1);
  // The target now comes from the environment variable instead of the option.
  r = ptsetup("--discover --json");
  ::unsetenv("QUARVO_DISCOVERY");
  EXPECT_NE(r.out.find(R"({"Serialnumber":"87654321","IP":"127.0.0.1","IP Port":6000,"Tk Port":)" +
                       std::to_string(tk) + R"(,"Name":"Other","state":"busy"})"),
            std::string::npos)
      << r.out;

  responder.stop();
  // Keeps a port bound that nobody reads, so the query arrives but gets no answer.
  auto silent = plat::net::UdpSocket::bind("127.0.0.1", 0);
  r = ptsetup("--discover --discovery-target 127.0.0.1:" + std::to_string(silent->port()) + ":0");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "no box answered\n");
}

TEST_F(Command, AnApplicationFindsTheConfiguredDeviceThroughPassthruJson) {
  boxsim::Simulator box;
  const uint16_t tk = box.startTcp("127.0.0.1", 0);
  ASSERT_NE(tk, 0);
  // The key exists but leads to a closed port, so the application can succeed only after ptsetup
  // has stored the right one.
  testenv::writeSimDeviceKey("Dravik QUARVO - Scout KV", testenv::closedPort());  // a stale port
  Outcome none = run("passthru_app", "");
  EXPECT_EQ(none.code, 1) << none.out;  // no ~/.passthru yet

  // One call does both things the application needs: it stores the simulator's port and writes the
  // discovery file.
  Outcome r = ptsetup("--device 'Dravik QUARVO - Scout KV' --by ip --ip 127.0.0.1 --tk-port " + std::to_string(tk));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("discovery file " + passthruFolder() + "/dravik-quarvo-scout-kv.json"), std::string::npos)
      << r.out;
  Outcome app = run("passthru_app", "");
  EXPECT_EQ(app.code, 0) << app.out;
  // The firmware text comes from the simulator, which shows that the device was really opened and
  // not just listed.
  EXPECT_EQ(app.out, "Dravik QUARVO - Scout KV: opened, firmware 1.00 SIM\n");
}

}  // namespace
