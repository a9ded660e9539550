// The Linux J2534 discovery files (~/.passthru/*.json): the file names, the
// exact text written, updates that keep foreign members, refusals that leave
// the file alone, and reading what other programs wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/TempDir.h"
#include "tools/PassthruJson.h"

namespace {

namespace pj = tools::passthru;
namespace fs = std::filesystem;

// Writes device entries into temporary folders and checks them both as exact text and by reading
// them back. writeText plants files as another program might have left them, and scout supplies
// the entry that most tests write. The device's name decides the file name, so two names can meet
// in one file; writing and removing therefore compare the NAME stored inside before they touch it.
// Failures come back as false or an empty result with a text, of which the tests match a part.
// Each test has its own folder, so their order does not matter.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The protocols are listed in another order than the file uses, so that reading back shows which
// order wins.
pj::DeviceEntry scout() {
  return {"Dravik QUARVO - Scout KV", "Dravik Quarvo GmbH", "/opt/quarvo/lib/passthru32.so",
          {"CAN", "ISO15765", "ISO9141"}};
}

// The names are sorted because a directory iterator gives no fixed order. Hidden files are listed
// too, so a forgotten temporary file would show up.
std::vector<std::string> folderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PassthruJson, FileNamesAreSafeAndStable) {
  // Letters become lower case, digits, + and _ stay, and each run of other bytes becomes one dash,
  // with none left at the ends. In "Relay+ KV (Bluetooth)" the space and bracket together give one
  // dash and the closing bracket vanishes. Keeping + gives Relay and Relay+ separate files. As
  // slashes and leading dots do not survive, a name cannot lead out of the folder. The two UTF-8
  // bytes in the middle of a word also make a single dash.
  const std::pair<std::string, std::string> cases[] = {
      {"Dravik QUARVO - Scout KV", "dravik-quarvo-scout-kv.json"},
      {"Dravik QUARVO - Relay+ KV (Bluetooth)", "dravik-quarvo-relay+-kv-bluetooth.json"},
      {"Dravik QUARVO - Relay KV", "dravik-quarvo-relay-kv.json"},
      {"Dravik QUARVO - Relay+ KV", "dravik-quarvo-relay+-kv.json"},
      {"box_2 ", "box_2.json"},
      {"+", ""},
      {"../../etc/passwd", "etc-passwd.json"},
      {".hidden", "hidden.json"},
      {"Ger\xC3\xA4t 2", "ger-t-2.json"},
      {"--", ""},
      {"", ""},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(pj::fileNameFor(name), file) << name;
}

TEST(PassthruJson, WritesTheEntryApplicationsRead) {
  testenv::TempDir dir;
  const std::string folder = dir.file(".passthru");  // created on the way
  std::string error;
  ASSERT_TRUE(pj::writeDevice(scout(), folder, &error)) << error;
  const std::string path = folder + "/dravik-quarvo-scout-kv.json";
  // All ten standard protocols are written in a fixed order, and those the device lacks appear as
  // false instead of being left out.
  EXPECT_EQ(testenv::readFile(path),
            "{\n"
            "    \"NAME\": \"Dravik QUARVO - Scout KV\",\n"
            "    \"VENDOR\": \"Dravik Quarvo GmbH\",\n"
            "    \"FUNCTION_LIB\": \"/opt/quarvo/lib/passthru32.so\",\n"
            "    \"J1850VPW\": false,\n"
            "    \"J1850PWM\": false,\n"
            "    \"ISO9141\": true,\n"
            "    \"ISO14230\": false,\n"
            "    \"CAN\": true,\n"
            "    \"ISO15765\": true,\n"
            "    \"SCI_A_ENGINE\": false,\n"
            "    \"SCI_A_TRANS\": false,\n"
            "    \"SCI_B_ENGINE\": false,\n"
            "    \"SCI_B_TRANS\": false\n"
            "}\n");
  // This is mode 0644: only the owner may change the file, but programs of other users can read
  // it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto back = pj::readDevice(path, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->name, scout().name);
  EXPECT_EQ(back->vendor, scout().vendor);
  EXPECT_EQ(back->functionLib, scout().functionLib);
  // The protocols return in the order of the file, not in the order scout lists them.
  EXPECT_EQ(back->protocols, (std::vector<std::string>{"ISO9141", "CAN", "ISO15765"}));
}

TEST(PassthruJson, UpdateRewritesOurMembersAndKeepsTheOthers) {
  testenv::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string path = folder + "/dravik-quarvo-scout-kv.json";
  // Foreign members stand between our own ones, and our own ones hold outdated values in both
  // directions: CAN is false and must become true, J1850VPW is true and must become false.
  writeText(path, R"({"CONFIG_APPLICATION": "/opt/quarvo/bin/ptsetup", "NAME": "Dravik QUARVO - Scout KV",
  "CAN": false, "VENDOR": "old", "SW_CAN_PS": true, "extra": {"list": [1, 2.5e3, null, "\u00fc"]},
  "FUNCTION_LIB": "/old/passthru32.so", "J1850VPW": true})");
  ::chmod(path.c_str(), 0600);
  pj::DeviceEntry entry = scout();
  entry.protocols.push_back("J2610");  // a protocol beyond SAE J2534-1 is added as true
  std::string error;
  ASSERT_TRUE(pj::writeDevice(entry, folder, &error)) << error;
  const std::string text = testenv::readFile(path);
  EXPECT_NE(text.find("\"J2610\": true,\n    \"CONFIG_APPLICATION\": \"/opt/quarvo/bin/ptsetup\",\n"
                      "    \"SW_CAN_PS\": true,\n"
                      "    \"extra\": {\"list\": [1, 2.5e3, null, \"\\u00fc\"]}\n}\n"),
            std::string::npos)
      << text;
  auto back = pj::readDevice(path, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->vendor, "Dravik Quarvo GmbH");
  EXPECT_EQ(back->functionLib, "/opt/quarvo/lib/passthru32.so");
  EXPECT_TRUE(back->supports("CAN"));
  EXPECT_FALSE(back->supports("J1850VPW"));
  // The entry written does not name SW_CAN_PS, but the member was kept as true and so counts as a
  // protocol when read.
  EXPECT_TRUE(back->supports("SW_CAN_PS"));
  // Kept the user's permission bits, and left no temporary file behind.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(folderNames(folder), std::vector<std::string>{"dravik-quarvo-scout-kv.json"});
  // Writing the same entry again gives the same bytes.
  ASSERT_TRUE(pj::writeDevice(entry, folder, &error)) << error;
  // J2610 is already in the file at the second write, so this also shows that it is replaced and
  // not added twice.
  EXPECT_EQ(testenv::readFile(path), text);
}

TEST(PassthruJson, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* what;
    pj::DeviceEntry entry;
    std::string existing;  // the file's text before ("" = no file)
    std::string error;     // a part of the error text
  };
  // This name lacks only the dash of scout's name, so both map to the same file name although they
  // are different devices.
  const std::string other = R"({"NAME": "Dravik QUARVO Scout KV", "FUNCTION_LIB": "/x.so"})";
  // The first three cases fail on the entry itself, with no file present. The last three pass a
  // valid entry and fail on what the file already holds.
  const Case cases[] = {
      {"no name", {"", "V", "/x.so", {}}, "", "has no letters or digits"},
      {"no vendor", {"Dravik QUARVO - Scout KV", "", "/x.so", {}}, "", "no vendor"},
      {"relative library", {"Dravik QUARVO - Scout KV", "V", "lib/passthru32.so", {}}, "", "not an absolute path"},
      {"another device's file", scout(), other, "belongs to device 'Dravik QUARVO Scout KV'"},
      {"broken file", scout(), "{\"NAME\": \"Dravik QUARVO - Scout KV\",", "line 1: "},
      {"not an object", scout(), "[1, 2]", "expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testenv::TempDir dir;
    const std::string path = dir.file("dravik-quarvo-scout-kv.json");
    if (!c.existing.empty()) writeText(path, c.existing);
    std::string error;
    EXPECT_FALSE(pj::writeDevice(c.entry, dir.path().string(), &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.existing.empty()) {
      // A refusal must not leave an empty or temporary file either.
      EXPECT_TRUE(fs::is_empty(dir.path()));
    } else {
      EXPECT_EQ(testenv::readFile(path), c.existing);
      // One name in the folder means that no temporary file was left beside the untouched
      // original.
      EXPECT_EQ(folderNames(dir.path()).size(), 1u);
    }
  }
}

TEST(PassthruJson, ReadsOnlyWellFormedEntries) {
  struct Case {
    std::string text;
    bool ok;
    std::string nameOrError;
  };
  const Case cases[] = {
      {R"({"NAME":"A\u00fc\ud83d\ude00\"\\\/\n","FUNCTION_LIB":"/a.so"})", true,
       "A\xC3\xBC\xF0\x9F\x98\x80\"\\/\n"},
      {" {\"FUNCTION_LIB\":\"/a.so\",\"NAME\":\"old\",\"NAME\":\"new\"} \n", true, "new"},
      {R"({"NAME":"A"})", false, "no FUNCTION_LIB text"},
      {R"({"NAME":1,"FUNCTION_LIB":"/a.so"})", false, "no NAME text"},
      {R"({"NAME":"A","FUNCTION_LIB":"/a.so"} x)", false, "text after the object"},
      {R"({"NAME":"A" "FUNCTION_LIB":"/a.so"})", false, "expected ',' or '}'"},
      {R"({"NAME":"A","CAN":tru})", false, "unknown literal"},
      {R"({"NAME":"A","N":01})", false, "expected ',' or '}'"},
      {R"({"NAME":"A","N":-})", false, "expected a value"},
      {R"({"NAME":"\ud83d"})", false, "lone surrogate"},
      {R"({"NAME":"\x"})", false, "bad escape"},
      {"{\"NAME\":\"a\tb\"}", false, "control character"},
      {"{\"NAME\":\"\xC3\x28\"}", false, "not UTF-8"},
      {"{\"NAME\":\"\xE0\x80\xAF\"}", false, "not UTF-8"},  // overlong '/'
      {"{\"NAME\":\"abc", false, "unterminated string"},
      {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", false, "nested too deeply"},
      {"", false, "expected an object"},
  };
  testenv::TempDir dir;
  const std::string path = dir.file("d.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Opening the stream truncates the file, so nothing of the previous case remains behind a
    // shorter text.
    writeText(path, c.text);
    std::string error;
    auto entry = pj::readDevice(path, &error);
    ASSERT_EQ(entry.has_value(), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(entry->name, c.nameOrError);
    } else {
      EXPECT_NE(error.find(c.nameOrError), std::string::npos) << error;
      // rfind with position 0 matches only at the start, so the error text must begin with the
      // path.
      EXPECT_EQ(error.rfind(path, 0), 0u) << "names the file: " << error;
    }
  }
}

TEST(PassthruJson, FolderListingSkipsWhatIsNotAnEntry) {
  testenv::TempDir dir;
  const std::string folder = dir.path().string();
  std::vector<std::string> errors;
  // A folder that does not exist counts as one without devices, not as an error.
  EXPECT_TRUE(pj::readFolder(dir.file("missing"), &errors).empty());
  EXPECT_TRUE(errors.empty());

  // b.json is made before a.json, so the expected order A, B comes from sorting and not from the
  // order of creation.
  writeText(dir.file("b.json"), R"({"NAME":"B","FUNCTION_LIB":"/b.so","CAN":true})");
  writeText(dir.file("a.json"), R"({"NAME":"A","FUNCTION_LIB":"/a.so"})");
  writeText(dir.file("broken.json"), "{");
  writeText(dir.file("notes.txt"), R"({"NAME":"T","FUNCTION_LIB":"/t.so"})");
  writeText(dir.file(".hidden.json"), R"({"NAME":"H","FUNCTION_LIB":"/h.so"})");
  // One byte over the limit, 65537 in all, is the smallest size that must be refused.
  writeText(dir.file("huge.json"), std::string(pj::kMaxFileBytes + 1, ' '));
  // Opening a FIFO for reading normally blocks until a writer appears, so the reader has to find
  // out the file type without such an open.
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);  // must not hang the reader
  auto entries = pj::readFolder(folder, &errors);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "A");
  EXPECT_EQ(entries[1].name, "B");
  EXPECT_TRUE(entries[1].supports("CAN"));
  // The errors come in file name order. The text file and the hidden file are passed over without
  // an error, though both hold valid entries.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("broken.json: line 1"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("fifo.json: not a regular file"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("huge.json: larger than 65536 bytes"), std::string::npos) << errors[2];
}

TEST(PassthruJson, RemovesOnlyTheDevicesOwnFile) {
  testenv::TempDir dir;
  const std::string folder = dir.path().string();
  std::string error;
  // Removing a device that has no file succeeds, so a removal can be repeated.
  EXPECT_TRUE(pj::removeDevice("Dravik QUARVO - Scout KV", folder, &error)) << "nothing to remove";
  ASSERT_TRUE(pj::writeDevice(scout(), folder, &error)) << error;
  // The two names differ in case and dash but give one file name; the exact comparison with the
  // stored NAME is what protects the other device's entry.
  EXPECT_FALSE(pj::removeDevice("Dravik Quarvo Scout KV", folder, &error));  // same file name, other device
  EXPECT_NE(error.find("belongs to device 'Dravik QUARVO - Scout KV'"), std::string::npos) << error;
  EXPECT_TRUE(pj::removeDevice("Dravik QUARVO - Scout KV", folder, &error)) << error;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PassthruJson, ReportsAFolderThatCannotBeMade) {
  testenv::TempDir dir;
  writeText(dir.file("plain"), "a file where the folder should be");
  std::string error;
  // A plain file in the place of the parent makes creation fail for every user, even one whom
  // permission bits would not stop.
  EXPECT_FALSE(pj::writeDevice(scout(), dir.file("plain") + "/.passthru", &error));
  EXPECT_NE(error.find("cannot create folder"), std::string::npos) << error;
}

}  // namespace
