// The plat::reg API on real hive files in a private folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "reg_test_util.h"

using plat::reg::Key;
using plat::reg::Root;
using plat::reg::Type;
using plat::reg::Value;
using regtest::readBytes;
using regtest::writeBytes;

namespace {

using Names = std::vector<std::string>;

// Each test starts with an empty folder of its own, so no hive exists until the test writes one,
// and tests cannot see each other's keys.
class RegistryApi : public regtest::TempRegistry {};

TEST_F(RegistryApi, MissingHiveReadsEmptyAndFirstWriteCreatesIt) {
  // Neither of the two folder levels exists, so the first write has to create them. They lie
  // inside dir_ and are removed with it in TearDown.
  const auto nested = dir_ / "not" / "yet";
  setenv("QUARVO_REGISTRY_DIR", nested.c_str(), 1);
  // A missing file counts as an empty hive: a key is not found, the root opens, and removing
  // something returns false. None of these is an error.
  EXPECT_FALSE(Key::open(Root::LocalMachine, "Software"));
  ASSERT_TRUE(Key::open(Root::LocalMachine, ""));
  EXPECT_TRUE(Key::open(Root::LocalMachine, "")->subKeyNames().empty());
  EXPECT_FALSE(Key::removeTree(Root::LocalMachine, "Software"));

  // All three missing parents are written as sections of their own, in order from the top, as the
  // expected file shows.
  Key::create(Root::LocalMachine, "Software\\PassThruSupport.04.04\\Dev\\Parameter").setDword("SerialBlockSize", 64);
  EXPECT_EQ(readBytes(nested / "machine.reg"),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Dev]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Dev\\Parameter]\n"
            "\"SerialBlockSize\"=dword:00000040\n\n");
  EXPECT_FALSE(std::filesystem::exists(nested / "user.reg"));
}

TEST_F(RegistryApi, EveryValueKindRoundTripsThroughTheFile) {
  // Raw UTF-16LE data with its terminators: "%P%" and a NUL make 8 bytes, and the list "a", "b"
  // with its closing NUL makes 10.
  const std::vector<uint8_t> expand = {'%', 0, 'P', 0, '%', 0, 0, 0};
  const std::vector<uint8_t> multi = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
  {
    Key k = Key::create(Root::LocalMachine, "Software\\Test");
    // The literal is split after \x9F because the "e" that follows is a hex digit and would be
    // read as part of the escape. The trailing backslash checks that it does not escape the
    // closing quote in the file.
    k.setString("Name", "Gr\xC3\xBC\xC3\x9F" "e \"quoted\" C:\\dir\\");
    k.setString("", "default");
    k.setString("Lines", "a\nb");
    k.setDword("Max", 0xFFFFFFFFu);
    k.setDword("Zero", 0);
    k.setBinary("Bytes", {0x00, 0xFF, 0x10});
    k.setBinary("NoBytes", {});
    k.setValue("Expand", Value{Type::ExpandSz, expand, 2});
    // rawType is left at 0 here; the value read back has 7, the number that belongs to MultiSz.
    k.setValue("Multi", Value{Type::MultiSz, multi, 0});
    // Type 11 is given by its number, with a cast, and must survive a round trip without being
    // turned into Binary.
    k.setValue("QWord", Value{static_cast<Type>(11), {1, 2, 3, 4, 5, 6, 7, 8}, 11});
  }
  const std::string file = readBytes(machineFile());
  // A BOM would push the header away from position 0, so this also proves that there is none.
  EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << "UTF-8 without BOM";
  EXPECT_EQ(file.find('\r'), std::string::npos);

  auto k = Key::open(Root::LocalMachine, "Software\\Test");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->getString("Name"), "Gr\xC3\xBC\xC3\x9F" "e \"quoted\" C:\\dir\\");
  EXPECT_EQ(k->getString(""), "default");
  EXPECT_EQ(k->getString("Lines"), "a\nb");
  EXPECT_EQ(k->getDword("Max"), 0xFFFFFFFFu);
  EXPECT_EQ(k->getDword("Zero"), 0u);
  EXPECT_EQ(k->value("Bytes")->data, (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_EQ(k->value("Bytes")->type, Type::Binary);
  EXPECT_TRUE(k->value("NoBytes")->data.empty());
  EXPECT_EQ(k->value("Expand")->data, expand);
  // The text of an ExpandSz comes back with its percent signs in place and without the terminator;
  // no variable is expanded.
  EXPECT_EQ(k->getString("Expand"), "%P%");
  EXPECT_EQ(k->value("Multi")->type, Type::MultiSz);
  EXPECT_EQ(k->value("Multi")->rawType, 7u);
  EXPECT_EQ(k->value("Multi")->data, multi);
  EXPECT_EQ(k->value("QWord")->rawType, 11u);
  EXPECT_EQ(k->value("QWord")->data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Typed getters only answer for their own types.
  EXPECT_FALSE(k->getDword("Name"));
  EXPECT_FALSE(k->getString("Max"));
  EXPECT_FALSE(k->getString("Multi"));
  EXPECT_FALSE(k->value("Missing"));
  // Names are listed in the order they were first set, and the default value appears among them as
  // the empty name.
  EXPECT_EQ(k->valueNames(),
            (Names{"Name", "", "Lines", "Max", "Zero", "Bytes", "NoBytes", "Expand", "Multi", "QWord"}));
}

TEST_F(RegistryApi, NamesCompareWithoutCaseAndKeepTheirCase) {
  Key::create(Root::LocalMachine, "Software\\PassThruSupport.04.04\\Dev\\Parameter").setDword("SerialBlockSize", 64);

  auto k = Key::open(Root::LocalMachine, "SOFTWARE\\passthrusupport.04.04\\DEV\\parameter");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->getDword("serialblocksize"), 64u);
  // Overwrites the existing value under its old name instead of adding a second one that differs
  // only in case.
  k->setDword("SERIALBLOCKSIZE", 128);
  // Creating a key that exists in another spelling opens it: it is neither renamed nor duplicated.
  Key::create(Root::LocalMachine, "software\\PASSTHRUSUPPORT.04.04\\dev");

  auto p = Key::open(Root::LocalMachine, "Software\\PassThruSupport.04.04\\Dev\\Parameter");
  EXPECT_EQ(p->valueNames(), Names{"SerialBlockSize"});
  EXPECT_EQ(p->getDword("SerialBlockSize"), 128u);
  EXPECT_EQ(Key::open(Root::LocalMachine, "Software\\PassThruSupport.04.04")->subKeyNames(), Names{"Dev"});
  EXPECT_TRUE(k->removeValue("serialBLOCKsize"));
  // `p` was opened before the removal through `k` and still sees it, so a handle reads the current
  // hive and holds no snapshot.
  EXPECT_TRUE(p->valueNames().empty());
}

TEST_F(RegistryApi, EnumerationFollowsStoredOrderAndImpliedParents) {
  // The file has no section for Software, Alpha or Deep; they exist only because longer paths pass
  // through them. Zeta's child stands last, apart from its parent.
  writeBytes(machineFile(),
             "Windows Registry Editor Version 5.00\n\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Zeta]\n\"z\"=\"1\"\n\"a\"=\"2\"\n\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Alpha\\Deep\\Deeper]\n\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Mid]\n\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Zeta\\Child]\n\n");
  auto sw = Key::open(Root::LocalMachine, "Software");
  ASSERT_TRUE(sw) << "implied by its sub-keys";
  // Sub-keys are listed by their first appearance in the file, not sorted by name.
  EXPECT_EQ(sw->subKeyNames(), (Names{"Zeta", "Alpha", "Mid"}));
  EXPECT_EQ(sw->openSub("Alpha")->subKeyNames(), Names{"Deep"});
  EXPECT_EQ(sw->openSub("Zeta")->valueNames(), (Names{"z", "a"}));
  EXPECT_EQ(Key::open(Root::LocalMachine, "")->subKeyNames(), Names{"Software"});

  sw->createSub("Beta");
  // Second is created after Beta but must land before it in the file, directly behind its sibling
  // Zeta\Child.
  sw->openSub("Zeta")->createSub("Second");
  EXPECT_EQ(sw->subKeyNames(), (Names{"Zeta", "Alpha", "Mid", "Beta"}));
  EXPECT_EQ(sw->openSub("Zeta")->subKeyNames(), (Names{"Child", "Second"}));
  // A new key goes next to its siblings in the file.
  const std::string file = readBytes(machineFile());
  EXPECT_LT(file.find("[HKEY_LOCAL_MACHINE\\Software\\Zeta\\Child]"), file.find("Zeta\\Second]"));
  EXPECT_LT(file.find("Zeta\\Second]"), file.find("[HKEY_LOCAL_MACHINE\\Software\\Beta]"));
  EXPECT_EQ(file.find("[HKEY_LOCAL_MACHINE\\Software]"), std::string::npos) << "implied parent stays implied";
}

TEST_F(RegistryApi, KeysAndValuesAreCreatedAndRemoved) {
  Key::create(Root::LocalMachine, "A\\B\\C1").setString("v", "1");
  Key::create(Root::LocalMachine, "A\\B\\C2\\D");
  auto b = Key::open(Root::LocalMachine, "A\\B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->subKeyNames(), (Names{"C1", "C2"}));

  // Takes D along with C2, in whatever case the path is given. A second attempt finds nothing and
  // returns false.
  EXPECT_TRUE(Key::removeTree(Root::LocalMachine, "a\\b\\c2"));
  EXPECT_FALSE(Key::open(Root::LocalMachine, "A\\B\\C2\\D"));
  EXPECT_FALSE(Key::removeTree(Root::LocalMachine, "A\\B\\C2"));
  // The handle was opened before the removal and lists only what is left.
  EXPECT_EQ(b->subKeyNames(), Names{"C1"});

  auto c1 = b->openSub("C1");
  ASSERT_TRUE(c1);
  // Returns true only if there was a value to remove, which is why the same name fails on the
  // second call.
  EXPECT_TRUE(c1->removeValue("V"));
  EXPECT_FALSE(c1->removeValue("v"));
  EXPECT_FALSE(c1->openSub("Nowhere"));

  // Removing the last sub-key keeps the parent even when the file only
  // implied it.
  writeBytes(machineFile(), "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\P\\Only]\n\n");
  EXPECT_TRUE(Key::removeTree(Root::LocalMachine, "P\\Only"));
  ASSERT_TRUE(Key::open(Root::LocalMachine, "P"));
  EXPECT_TRUE(Key::open(Root::LocalMachine, "P")->subKeyNames().empty());

  // A value set through a handle whose key was removed meanwhile brings the
  // key back rather than being lost.
  Key gone = Key::create(Root::LocalMachine, "Gone");
  Key::removeTree(Root::LocalMachine, "Gone");
  gone.setDword("x", 1);
  EXPECT_EQ(Key::open(Root::LocalMachine, "Gone")->getDword("x"), 1u);
}

// The same path is used in both hives with different values, so a mix-up of files or root names
// would show as a wrong number.
TEST_F(RegistryApi, HivesAreSeparateFilesWithTheirOwnRoot) {
  Key::create(Root::CurrentUser, "Software\\Tool").setDword("Interface", 3);
  Key::create(Root::LocalMachine, "Software\\Tool").setDword("Interface", 1);
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Tool")->getDword("Interface"), 3u);
  EXPECT_EQ(Key::open(Root::LocalMachine, "Software\\Tool")->getDword("Interface"), 1u);
  EXPECT_NE(readBytes(dir_ / "user.reg").find("[HKEY_CURRENT_USER\\Software\\Tool]"), std::string::npos);
  EXPECT_NE(readBytes(machineFile()).find("[HKEY_LOCAL_MACHINE\\Software\\Tool]"), std::string::npos);
}

// The inode tells whether the file was replaced: a write puts a new file in its place. Both files
// exist until the rename, so their inodes must differ, whereas two timestamps could be equal on a
// coarse clock.
TEST_F(RegistryApi, UnchangedValuesDoNotRewriteTheFile) {
  Key k = Key::create(Root::LocalMachine, "K");
  k.setDword("x", 5);
  struct stat before{};
  ASSERT_EQ(stat(machineFile().c_str(), &before), 0);
  // Same value under another spelling of the name: it counts as unchanged, so neither the data nor
  // the case of the name causes a write.
  k.setDword("X", 5);
  Key::create(Root::LocalMachine, "k");
  EXPECT_FALSE(k.removeValue("missing"));
  struct stat after{};
  ASSERT_EQ(stat(machineFile().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  k.setDword("x", 6);
  ASSERT_EQ(stat(machineFile().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "a change is renamed into place";
  // Only the hive and its lock file remain; no temporary files.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) files.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Names{"machine.reg", "machine.reg.lock"}));
}

TEST_F(RegistryApi, BadArgumentsThrowWithoutTouchingTheHive) {
  Key::create(Root::LocalMachine, "K").setDword("x", 1);
  const std::string before = readBytes(machineFile());
  EXPECT_THROW(Key::create(Root::LocalMachine, "A\\\\B"), std::invalid_argument);
  // FF cannot occur anywhere in UTF-8, so the text is refused.
  EXPECT_THROW(Key::open(Root::LocalMachine, "K")->setString("v", "bad \xFF utf8"), std::invalid_argument);
  EXPECT_THROW(Key::open(Root::LocalMachine, "K")->setDword("line\nbreak", 1), std::invalid_argument);
  // A path with an empty component is an error for create(), but for open() it is simply a key
  // that does not exist.
  EXPECT_FALSE(Key::open(Root::LocalMachine, "A\\\\B"));
  EXPECT_EQ(readBytes(machineFile()), before);
}

// Puts an environment variable back as it was when the scope ends, also when an assertion returns
// early. It keeps only the pointer to the name, so the name must outlive the guard; the callers
// pass literals.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    // A variable that was not set leaves old_ empty, which differs from one set to an empty text:
    // the destructor unsets the first and restores the second.
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A hive is parsed once per change of its file, not at every read; a change
// made by anyone (here: the file replaced behind the API's back) is seen at
// the next read.
TEST_F(RegistryApi, ReadsParseTheHiveOncePerChangeOfItsFile) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Dev\\Parameter]\n";
  writeBytes(machineFile(), head + "\"Port\"=dword:00000001\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // older than a clock tick
  // Only the difference is used, since the counter also includes parses made by earlier tests in
  // the same process.
  const uint64_t before = plat::reg::hiveParses();
  for (int i = 0; i < 30; ++i) {
    auto key = Key::open(Root::LocalMachine, "Dev\\Parameter");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->getDword("Port"), 1u);
  }
  // 30 rounds with an open and a read each share a single parse. The pause above matters here: a
  // file that had just been written would be parsed again.
  EXPECT_EQ(plat::reg::hiveParses() - before, 1u);

  // Same size, new content: replaced as an editor would.
  const auto replacement = dir_ / "machine.reg.new";
  writeBytes(replacement, head + "\"Port\"=dword:00000002\n");
  std::filesystem::rename(replacement, machineFile());
  EXPECT_EQ(Key::open(Root::LocalMachine, "Dev\\Parameter")->getDword("Port"), 2u);
  // Rewritten in place at once, same size again: a file changed within the
  // last clock tick is never taken from the parsed copy.
  writeBytes(machineFile(), head + "\"Port\"=dword:00000003\n");
  EXPECT_EQ(Key::open(Root::LocalMachine, "Dev\\Parameter")->getDword("Port"), 3u);
}

// Only paths are computed, so no folder is needed. The guards come first, so the caller's
// variables are restored after the test has changed all three.
TEST(RegistryPaths, FollowTheEnvironment) {
  EnvGuard dir("QUARVO_REGISTRY_DIR"), xdg("XDG_CONFIG_HOME"), home("HOME");
  setenv("QUARVO_REGISTRY_DIR", "/tmp/reg-here", 1);
  EXPECT_EQ(plat::reg::hivePath(Root::LocalMachine), "/tmp/reg-here/machine.reg");
  EXPECT_EQ(plat::reg::hivePath(Root::CurrentUser), "/tmp/reg-here/user.reg");

  // Without the override the two hives part: the machine hive has a fixed place under /etc, and
  // only the user hive follows XDG_CONFIG_HOME.
  unsetenv("QUARVO_REGISTRY_DIR");
  setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(plat::reg::hivePath(Root::LocalMachine), "/etc/quarvo/machine.reg");
  EXPECT_EQ(plat::reg::hivePath(Root::CurrentUser), "/tmp/xdg/quarvo/user.reg");

  // The last fallback for the user hive is .config below HOME.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/tmp/home", 1);
  EXPECT_EQ(plat::reg::hivePath(Root::CurrentUser), "/tmp/home/.config/quarvo/user.reg");
}

}  // namespace
