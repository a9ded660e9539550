// drvsetup against temporary roots: what an installation writes, that the
// removal takes away exactly that, that an interrupted copy leaves the old
// file, and that the tools find the installed library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "Installer.h"
#include "Products.h"
#include "platform/devices.h"
#include "platform/registry.h"
#include "support/ChildProcess.h"
#include "support/J2534Client.h"
#include "tools/PassthruJson.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using plat::reg::Key;
using plat::reg::Root;

std::string drvsetup() { return testenv::buildDir() + "/bin/drvsetup"; }

// For runs made by runWithFileSizeLimit, a status of -1 means that drvsetup did not exit by
// itself, for example because a signal ended it.
struct Outcome {
  int status = -1;
  std::string output;
};

// drvsetup writes the discovery files of the user it runs for: always a
// home folder of the test's own.
Outcome run(std::vector<std::string> args, const std::string& home) {
  args.insert(args.begin(), drvsetup());
  const std::vector<std::string> env = {"HOME=" + home};
  testenv::ChildProcess child(args, env);
  Outcome r;
  r.status = child.wait(60000, &r.output);
  return r;
}

// Runs drvsetup with a limit on the size of every file it writes, so that a
// copy breaks off halfway as on a full disk.
Outcome runWithFileSizeLimit(std::vector<std::string> args, rlim_t limit, const std::string& outFile,
                             const std::string& home) {
  // argv points into the strings of args, so args must not change once the pointers are taken. The
  // list is complete before the fork and ends with the null pointer execv requires.
  args.insert(args.begin(), drvsetup());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  // Only the child enters this block. Its changes to environment, descriptors, signals and limits
  // therefore leave the test process alone.
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams go to one file, which the parent reads after the child has ended.
    dup2(fd, 1);
    dup2(fd, 2);
    // By default SIGXFSZ kills a process that writes past the limit. Ignored, it lets the write
    // fail with EFBIG, the "File too large" drvsetup reports. Both the ignored signal and the
    // limit survive execv.
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.output = testenv::readFile(outFile);
  fs::remove(outFile);
  return r;
}

// Every path below a root with the content of its files ("" for folders).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are relative to the root and sorted, so two snapshots compare directly. An empty file
  // looks the same as a folder here.
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(root))
    all[fs::relative(e.path(), root).string()] = e.is_regular_file() ? testenv::readFile(e.path()) : "";
  return all;
}

// Points this process's registry at a root's hive while it lives.
struct HiveOf {
  // The hive folder is a setting of the whole process. The destructor clears it rather than
  // restoring an earlier one, so two of these must not be nested.
  explicit HiveOf(const install::Layout& l) { plat::reg::setHiveFolder(l.hiveDir); }
  ~HiveOf() { plat::reg::setHiveFolder({}); }
};

class Drvsetup : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration: tmp has to come first because root and
  // home are made from it, and layout follows root.
  testenv::TempDir tmp;
  std::string root = tmp.file("root");
  std::string home = tmp.file("home");
  install::Layout layout = install::Layout::under(root);
  void SetUp() override {
    // The folder must exist even where drvsetup writes nothing, because fs::is_empty throws on a
    // missing path.
    fs::create_directories(root);
    fs::create_directories(home);
  }
  // This member hides the free function of the same name, hence the :: in the call.
  Outcome run(std::vector<std::string> args) { return ::run(std::move(args), home); }
};

TEST_F(Drvsetup, InstallWritesEveryFileTheRuleAndEveryKey) {
  const Outcome r = run({"/I", "--root", root, "--group", "dialout"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("created HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Dravik QUARVO - Tessel+ KV\n"),
            std::string::npos)
      << r.output;

  const std::string build = testenv::buildDir();
  for (const char* lib : {"passthru32.so", "linkusb.so", "linkserial.so", "linknet.so", "libtracesink.so",
                          "libquarvoreg.so", "QZ2kkv1u.so", "QZN4quo_.so"}) {
    SCOPED_TRACE(lib);
    ASSERT_TRUE(fs::exists(layout.libDir + "/" + lib));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binaries.
    EXPECT_TRUE(testenv::readFile(layout.libDir + "/" + lib) == testenv::readFile(build + "/lib/" + lib));
  }
  EXPECT_TRUE(testenv::readFile(layout.libDir + "/usbcoinst") == testenv::readFile(build + "/bin/usbcoinst"));
  // udev runs this helper through the rule's IMPORT, so the execute bits matter as much as the
  // content.
  EXPECT_TRUE(fs::status(layout.libDir + "/usbcoinst").permissions() == fs::perms(0755));
  EXPECT_TRUE(testenv::readFile(layout.binDir + "/drvsetup") == testenv::readFile(drvsetup()));
  EXPECT_TRUE(fs::is_directory(layout.firmwareDir()));

  const std::string rule = testenv::readFile(layout.udevRule);
  char vid[8];
  // udev compares idVendor as text, and the kernel gives it as four lower-case hex digits: 0x1A2B
  // has to appear as 1a2b, and a small id needs its leading zeros.
  std::snprintf(vid, sizeof vid, "%04x", plat::dev::makerVendorId());
  EXPECT_NE(rule.find(std::string("ATTR{idVendor}==\"") + vid + "\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("GROUP=\"dialout\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos) << rule;
  // IMPORT{program} takes the KEY=value lines the helper prints into the device's environment; the
  // SYMLINK part then reads QUARVO_LINK from there.
  EXPECT_NE(rule.find("IMPORT{program}=\"" + layout.libDir + "/usbcoinst\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("SYMLINK+=\"$env{QUARVO_LINK}\""), std::string::npos) << rule;

  HiveOf hive(layout);
  const auto keys = install::machineKeys(layout);
  // The expected keys come from the installer's own code. Without a lower bound, an empty list
  // would let the loop below pass without checking anything.
  ASSERT_GE(keys.size(), 10u);
  for (const auto& wanted : keys) {
    SCOPED_TRACE(wanted.path);
    auto key = Key::open(Root::LocalMachine, wanted.path);
    ASSERT_TRUE(key);
    for (const auto& v : wanted.values) {
      if (v.isDword) EXPECT_EQ(key->getDword(v.name), v.number) << v.name;
      else EXPECT_EQ(key->getString(v.name), v.text) << v.name;
    }
  }
  // What the library and the tools rely on, spelled out once.
  auto tessel = Key::open(Root::LocalMachine, "Software\\PassThruSupport.04.04\\Dravik QUARVO - Tessel+ KV");
  ASSERT_TRUE(tessel);
  EXPECT_EQ(tessel->getString("Vendor"), "Dravik Quarvo GmbH");
  EXPECT_EQ(tessel->getString("FunctionLibrary"), layout.libDir + "/passthru32.so");
  auto quzar = Key::open(Root::LocalMachine, "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1u");
  ASSERT_TRUE(quzar);
  // The key and the library have different names: QZN4kv1u points at QZ2kkv1u.so.
  EXPECT_EQ(quzar->getString("Dll"), layout.libDir + "/QZ2kkv1u.so");
}

TEST_F(Drvsetup, UninstallOfAFreshRootLeavesItEmpty) {
  ASSERT_EQ(run({"--install", "--root", root}).status, 0);
  const Outcome r = run({"--uninstall", "--root", root});
  ASSERT_EQ(r.status, 0) << r.output;
  // The folders and the hive file must be gone too, not just the copied files. The message reads
  // the first leftover and is evaluated only when there is one.
  EXPECT_TRUE(fs::is_empty(root)) << snapshot(root).begin()->first;
  // Nothing recorded any more: a second removal has nothing to do.
  const Outcome again = run({"/U", "--root", root});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.output.find("nothing installed"), std::string::npos) << again.output;
}

TEST_F(Drvsetup, UninstallKeepsWhatWasThereAndTheUsersEdits) {
  {
    HiveOf hive(layout);
    // Another maker's device, registered before the installation under the same parent key that
    // drvsetup adds its own devices to.
    Key::create(Root::LocalMachine, "Software\\PassThruSupport.04.04\\Other Box")
        .setString("FunctionLibrary", "/opt/other/j2534.so");
  }
  fs::create_directories(layout.binDir);
  { std::ofstream(layout.binDir + "/mytool") << "mine\n"; }
  // Taken after the foreign key and tool are in place but before drvsetup runs, so it holds
  // exactly what the removal has to leave.
  const auto before = snapshot(root);

  ASSERT_EQ(run({"/I", "--root", root}).status, 0);
  {
    HiveOf hive(layout);
    // Created after the installation, so drvsetup cannot have recorded it as its own.
    Key::create(Root::LocalMachine, "Software\\Mine").setDword("Kept", 7);
  }
  const Outcome r = run({"/U", "--root", root});
  ASSERT_EQ(r.status, 0) << r.output;

  HiveOf hive(layout);
  auto other = Key::open(Root::LocalMachine, "Software\\PassThruSupport.04.04\\Other Box");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->getString("FunctionLibrary"), "/opt/other/j2534.so");
  // The exact list proves both halves: the foreign device is still there and no installed device
  // key is left beside it.
  EXPECT_EQ(Key::open(Root::LocalMachine, "Software\\PassThruSupport.04.04")->subKeyNames(),
            std::vector<std::string>{"Other Box"});
  ASSERT_TRUE(Key::open(Root::LocalMachine, "Software\\Mine"));
  EXPECT_FALSE(Key::open(Root::LocalMachine, "SOFTWARE\\Dravik Quarvo GmbH"));
  // Apart from the hive (which holds the user's new key), the root is as before.
  auto after = snapshot(root);
  // The hive is dropped from both sides because Software\Mine changes its content; its keys were
  // checked one by one above.
  after.erase("etc/quarvo/machine.reg");
  auto expected = before;
  expected.erase("etc/quarvo/machine.reg");
  EXPECT_EQ(after, expected);
}

TEST_F(Drvsetup, AnUpdateKeepsTheUsersSettingsAndMendsThePaths) {
  ASSERT_EQ(run({"/I", "--root", root}).status, 0);
  const std::string relay = "Software\\PassThruSupport.04.04\\Dravik QUARVO - Relay+ KV";
  {
    HiveOf hive(layout);
    // Two edits with opposite fates: the port is a user's setting and must survive the second
    // installation, while the library path belongs to the installer and must be written anew.
    Key::open(Root::LocalMachine, relay + "\\Parameter")->setDword("ComPort", 5);
    Key::open(Root::LocalMachine, relay)->setString("FunctionLibrary", "/moved/passthru32.so");
  }
  ASSERT_EQ(run({"/I", "--root", root}).status, 0);
  HiveOf hive(layout);
  EXPECT_EQ(Key::open(Root::LocalMachine, relay + "\\Parameter")->getDword("ComPort"), 5u);
  EXPECT_EQ(Key::open(Root::LocalMachine, relay)->getString("FunctionLibrary"), layout.libDir + "/passthru32.so");
}

TEST_F(Drvsetup, AnInterruptedCopyLeavesTheOldCoInstaller) {
  ASSERT_EQ(run({"/I", "--root", root}).status, 0);
  const std::string helper = layout.libDir + "/usbcoinst";
  const std::string library = layout.libDir + "/passthru32.so";
  { std::ofstream(helper, std::ios::trunc) << "old co-installer\n"; }
  { std::ofstream(library, std::ios::trunc) << "old library\n"; }
  // Half the helper's size guarantees that its copy breaks off: a helper of 200000 bytes would
  // stop at 100000. The next line makes sure the library cannot be written whole either.
  const auto limit = fs::file_size(testenv::buildDir() + "/bin/usbcoinst") / 2;
  ASSERT_GT(fs::file_size(testenv::buildDir() + "/lib/passthru32.so"), limit);

  const Outcome r = runWithFileSizeLimit({"/I", "--root", root}, limit, tmp.file("out.txt"), home);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("drvsetup: " + helper + ": cannot write: File too large"), std::string::npos) << r.output;
  // The old text must be intact, neither cut short nor mixed with new bytes, although the copy had
  // already begun.
  EXPECT_EQ(testenv::readFile(helper), "old co-installer\n");
  EXPECT_EQ(testenv::readFile(library), "old library\n");
  // A failed copy must also clear away its partly written temporary file, recognised by .tmp. in
  // the name.
  for (const auto& e : fs::directory_iterator(layout.libDir))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(Drvsetup, AFailureIsALineAndStatusOne) {
  const std::string file = tmp.file("plain-file");
  { std::ofstream(file) << "x"; }
  const Outcome r = run({"/I", "--root", file});
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so any additional line would fail the test.
  EXPECT_EQ(r.output, "drvsetup: " + file + ": not a folder\n");
}

TEST_F(Drvsetup, UninstallWinsOverInstallAndRescanSkipsAnotherRoot) {
  const Outcome r = run({"/U", "/I", "/R", "--root", root});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("nothing installed"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("rescan skipped"), std::string::npos) << r.output;
  // Had /I been carried out as well, before or after the removal, the root would show files or the
  // output would lack "nothing installed".
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Drvsetup, ToolsFindTheInstalledDevices) {
  ASSERT_EQ(run({"/I", "--root", root}).status, 0);
  // The skip ends the test here, so a build without ptprobe is reported as skipped and not as
  // failed.
  if (!fs::exists(layout.binDir + "/ptprobe")) GTEST_SKIP() << "ptprobe is not built";
  testenv::ChildProcess probe({layout.binDir + "/ptprobe", "--list"},
                              {"QUARVO_REGISTRY_DIR=" + layout.hiveDir, "QT_QPA_PLATFORM=offscreen"});
  std::string out;
  EXPECT_EQ(probe.wait(60000, &out), 0) << out;
  for (const auto& d : install::j2534Devices(layout)) EXPECT_NE(out.find(d.keyName), std::string::npos) << out;
}

TEST_F(Drvsetup, ANewUsersJ2534ClientFindsTheInstalledLibrary) {
  const Outcome r = run({"/I", "--root", root});
  ASSERT_EQ(r.status, 0) << r.output;

  // The user points the network device at a box (as the configurator does).
  testenv::ChildProcess sim({testenv::buildDir() + "/bin/boxsim", "--duration", "0"});
  std::string port;
  ASSERT_TRUE(sim.readLine(&port, 30000));
  {
    HiveOf hive(layout);
    auto p = Key::open(Root::LocalMachine, "Software\\PassThruSupport.04.04\\Dravik QUARVO - Scout KV\\Parameter");
    ASSERT_TRUE(p);
    p->setString("IP Address", "127.0.0.1");
    // The port is the one the simulator printed, read as decimal text; std::stoul throws if the
    // line does not start with a number.
    p->setDword("Tk Port", static_cast<uint32_t>(std::stoul(port)));
  }

  // A Linux J2534 application: the discovery files, then the library they name.
  std::vector<std::string> errors;
  const auto devices = tools::passthru::readFolder(home + "/.passthru", &errors);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(devices.size(), install::j2534Devices(layout).size());
  // Points into devices, so that vector must not change while scout is in use.
  const tools::passthru::DeviceEntry* scout = nullptr;
  for (const auto& d : devices) {
    EXPECT_EQ(d.functionLib, layout.libDir + "/passthru32.so");
    EXPECT_EQ(d.vendor, "Dravik Quarvo GmbH");
    if (d.name == "Dravik QUARVO - Scout KV") scout = &d;
  }
  ASSERT_NE(scout, nullptr);
  EXPECT_TRUE(scout->supports("ISO15765"));

  // The client works inside this process, unlike the probe, so the variable is set here, and
  // before the library is loaded.
  setenv("QUARVO_REGISTRY_DIR", layout.hiveDir.c_str(), 1);
  {
    // The inner block ends the client before the variable is removed again.
    testenv::J2534Client api(scout->functionLib);
    uint32_t device = 0;
    ASSERT_EQ(api.Open(scout->name.c_str(), &device), STATUS_NOERROR) << api.lastError();
    // J2534 asks the caller of PassThruReadVersion for buffers of at least 80 characters each.
    char fw[80], dll[80], version[80];
    EXPECT_EQ(api.ReadVersion(device, fw, dll, version), STATUS_NOERROR);
    EXPECT_STREQ(version, "04.04");
    EXPECT_EQ(api.Close(device), STATUS_NOERROR);
  }
  // Child processes inherit this environment, so a leftover value would reach the drvsetup run
  // below and later tests.
  unsetenv("QUARVO_REGISTRY_DIR");

  // The removal takes the discovery files with it.
  ASSERT_EQ(run({"/U", "--root", root}).status, 0);
  EXPECT_TRUE(tools::passthru::readFolder(home + "/.passthru", &errors).empty());
}

}  // namespace
