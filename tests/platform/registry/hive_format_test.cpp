// The ".reg" text format: a Windows export read and written back, encodings,
// import forms, comments, and malformed files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/regfile.h"
#include "platform/registry.h"
#include "reg_test_util.h"

using plat::reg::Hive;
using plat::reg::Key;
using plat::reg::RegistryError;
using plat::reg::Root;
using plat::reg::Type;
using plat::reg::Value;
using regtest::crlf;
using regtest::readBytes;
using regtest::utf16le;
using regtest::writeBytes;

namespace {

// Path below the hive's root, so it carries no HKEY_LOCAL_MACHINE prefix. It must stay in step
// with the section headers in kExport, because the tests look values up by it and append
// "\\Parameter" to reach the sub-key.
const std::string kDevice = "SOFTWARE\\PassThruSupport.04.04\\Dravik QUARVO - Relay+ KV 2G";

// What the Windows registry editor exports (shown with LF; the file on disk
// is UTF-16LE with BOM and CRLF). Hex lines wrap as the editor wraps them.
const std::u16string kExport = uR"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\PassThruSupport.04.04]

[HKEY_LOCAL_MACHINE\SOFTWARE\PassThruSupport.04.04\Dravik QUARVO - Relay+ KV 2G]
@="Relay+ KV 2G"
"Vendor"="Dravik Quarvo GmbH"
"FunctionLibrary"="C:\\Program Files\\Quarvo\\passthru32.dll"
"Comment"="say \"hi\" to Jürgen – 5 €"
"CAN"=dword:00000001
"ImagePath"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,\
  74,00,25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,64,\
  00,72,00,69,00,76,00,65,00,72,00,73,00,00,00
"Protocols"=hex(7):43,00,41,00,4e,00,00,00,49,00,53,00,4f,00,31,00,35,00,37,00,\
  36,00,35,00,00,00,4a,00,31,00,38,00,35,00,30,00,56,00,50,00,57,00,00,00,00,\
  00
"Blob"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\
  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\
  2f,30,31,32,33,34,35,36,37,38,39,3a,3b,3c,3d,3e,3f,40,41,42,43,44,45,46,47,\
  48,49,4a,4b,4c,4d,4e,4f,50,51,52,53,54,55,56,57,58,59
"Q"=hex(b):01,00,00,00,00,00,00,00
"Empty"=hex:

[HKEY_LOCAL_MACHINE\SOFTWARE\PassThruSupport.04.04\Dravik QUARVO - Relay+ KV 2G\Parameter]
"SerialBlockSize"=dword:00000040
"BC"="1,2,3"

)";

// Puts a CR before each LF without looking at what precedes it, so the input must use bare LF: a
// text that already had "\r\n" would come out as "\r\r\n".
std::u16string crlf16(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s) {
    if (c == u'\n') out += u'\r';
    out += c;
  }
  return out;
}

// Works on its own copy, so kExport stays as it is, and changes the first match only. A missing
// `from` fails the test and returns the text unchanged; the guard is needed because
// std::u16string::replace throws when given npos as position.
std::u16string replaced(std::u16string s, const std::u16string& from, const std::u16string& to) {
  size_t pos = s.find(from);
  EXPECT_NE(pos, std::u16string::npos);
  if (pos != std::u16string::npos) s.replace(pos, from.size(), to);
  return s;
}

// Builds the raw bytes expected in Value::data: low byte first and no BOM, so u"C" gives 43 00. No
// terminator is added; a caller that expects one has to put the NUL into `s`.
std::vector<uint8_t> utf16Bytes(const std::u16string& s) {
  std::string b = utf16le(s, false);
  return {b.begin(), b.end()};
}

// Takes the raw bytes of a file, in UTF-8 or UTF-16LE, and parses them under a fixed file name.
// The sections in the text must lie under `root`, or the parser rejects them.
Hive parseText(const std::string& text, Root root = Root::LocalMachine) {
  return Hive::parse(text, "test.reg", root);
}

TEST(HiveFormat, WindowsExportValuesAreReadExactly) {
  Hive h = Hive::parse(utf16le(crlf16(kExport)), "machine.reg", Root::LocalMachine);
  EXPECT_EQ(h.encoding(), Hive::Encoding::Utf16Le);

  // The empty name addresses the key's default value, which the file writes as "@".
  const Value* def = h.findValue(kDevice, "");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->asString(), "Relay+ KV 2G");
  EXPECT_EQ(h.findValue(kDevice, "FunctionLibrary")->asString(), "C:\\Program Files\\Quarvo\\passthru32.dll");
  // Strings come out as UTF-8 whatever the file's encoding: U+00FC becomes C3 BC, U+2013 becomes
  // E2 80 93 and U+20AC becomes E2 82 AC.
  EXPECT_EQ(h.findValue(kDevice, "Comment")->asString(), "say \"hi\" to J\xC3\xBCrgen \xE2\x80\x93 5 \xE2\x82\xAC");
  EXPECT_EQ(h.findValue(kDevice, "CAN")->asDword(), 1u);

  const Value* image = h.findValue(kDevice, "ImagePath");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->type, Type::ExpandSz);
  // The terminating NUL belongs to the stored data and has to be added here by hand, while
  // asString() below returns the text without it.
  EXPECT_EQ(image->data, utf16Bytes(std::u16string(u"%SystemRoot%\\system32\\drivers") + u'\0'));
  EXPECT_EQ(image->asString(), "%SystemRoot%\\system32\\drivers");

  const Value* protocols = h.findValue(kDevice, "Protocols");
  ASSERT_NE(protocols, nullptr);
  EXPECT_EQ(protocols->type, Type::MultiSz);
  // The length is given because the text contains NULs; without it the string would end after
  // "CAN". It counts 3+1 for CAN, 8+1 for ISO15765, 8 for J1850VPW and 2 closing NULs, 23 units or
  // 46 bytes.
  EXPECT_EQ(protocols->data, utf16Bytes(std::u16string(u"CAN\0ISO15765\0J1850VPW\0\0", 23)));
  // A list of strings is not offered as one string: asString() is empty for MultiSz, and a caller
  // has to use the data.
  EXPECT_FALSE(protocols->asString());

  // The export counts from 00 up to 59 in hex, which is 90 bytes over four lines, so a byte lost
  // or doubled at a line wrap shows up here.
  std::vector<uint8_t> blob(90);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(h.findValue(kDevice, "Blob")->data, blob);
  EXPECT_EQ(h.findValue(kDevice, "Blob")->type, Type::Binary);

  const Value* q = h.findValue(kDevice, "Q");
  ASSERT_NE(q, nullptr);
  // The number in the parentheses is hexadecimal: hex(b) is type 11. A type read this way keeps
  // its number in rawType and its bytes untouched.
  EXPECT_EQ(q->rawType, 11u);
  EXPECT_EQ(q->data, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  // Eight bytes of another type are not cut down to a dword, even though the value 1 would fit.
  EXPECT_FALSE(q->asDword());
  EXPECT_TRUE(h.findValue(kDevice, "Empty")->data.empty());

  // The digits after "dword:" are hexadecimal, so 00000040 reads as 64.
  EXPECT_EQ(h.findValue(kDevice + "\\Parameter", "SerialBlockSize")->asDword(), 0x40u);
}

// Changing one value rewrites only that line: the rest of the file, its
// encoding and its line ends come back byte for byte.
TEST(HiveFormat, WindowsExportRewrittenInPlace) {
  const std::string original = utf16le(crlf16(kExport));
  Hive h = Hive::parse(original, "machine.reg", Root::LocalMachine);
  // With nothing changed, the output must equal the input down to the BOM, the CRLFs and the
  // places where hex lines wrap.
  EXPECT_EQ(h.serialize(), original);

  // The name is found without regard to case, and the line keeps the spelling "CAN" that the file
  // already had, as the expected text shows.
  ASSERT_TRUE(h.setValue(kDevice, "can", Value::dword(2)));
  // A new value goes directly after the last value of its section, in front of the blank line that
  // closes it.
  ASSERT_TRUE(h.setValue(kDevice + "\\Parameter", "Added", Value::string("x")));
  std::u16string expected = replaced(kExport, u"\"CAN\"=dword:00000001", u"\"CAN\"=dword:00000002");
  expected = replaced(expected, u"\"BC\"=\"1,2,3\"\n", u"\"BC\"=\"1,2,3\"\n\"Added\"=\"x\"\n");
  // The expected text is edited in its LF form and converted as a whole, so the comparison also
  // covers the BOM and the CRLF of the added line.
  EXPECT_EQ(h.serialize(), utf16le(crlf16(expected)));
}

// A fixture of its own, since GoogleTest does not allow TEST and TEST_F to share one suite name;
// HiveFormat is already used with plain TEST.
class ExportFile : public regtest::TempRegistry {};

// The same through the API on a real hive file.
TEST_F(ExportFile, ChangedThroughTheApiStaysAnExport) {
  writeBytes(machineFile(), utf16le(crlf16(kExport)));
  auto dev = Key::open(Root::LocalMachine, "software\\passthrusupport.04.04\\dravik quarvo - relay+ kv 2g");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->getString("Vendor"), "Dravik Quarvo GmbH");
  EXPECT_EQ(dev->subKeyNames(), std::vector<std::string>{"Parameter"});
  // There is no separate save step: the change is in the file when the setter returns, and the
  // next statement reads it back.
  dev->setDword("CAN", 2);
  EXPECT_EQ(readBytes(machineFile()),
            utf16le(crlf16(replaced(kExport, u"\"CAN\"=dword:00000001", u"\"CAN\"=dword:00000002"))));
}

// Values written fresh come out in the editor's own layout.
TEST(HiveFormat, WriterWrapsHexLikeTheExport) {
  Hive exported = Hive::parse(utf16le(crlf16(kExport)), "machine.reg", Root::LocalMachine);
  Hive fresh(Root::LocalMachine);
  // Copies the values into a hive that was never parsed from text, so no source line can be reused
  // and the writer has to lay out each one itself. The last name, "", is the default value.
  for (const char* name : {"ImagePath", "Protocols", "Blob", "Q", "Empty", "CAN", "Comment", "FunctionLibrary", ""})
    fresh.setValue(kDevice, name, *exported.findValue(kDevice, name));
  // The expected wraps fill lines up to 80 characters, counting the name and the final backslash.
  // `"ImagePath"=hex(2):` takes 19, so 20 bytes of 3 characters and the backslash make exactly 80.
  // A continuation line has 2 spaces and 25 bytes, 78 in all, as one more byte would make 81.
  const std::string text = fresh.serialize();
  // UTF-8 without BOM, LF, parents written as sections of their own.
  for (const char* line : {"\"ImagePath\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,\\\n"
                           "  74,00,25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,64,\\\n"
                           "  00,72,00,69,00,76,00,65,00,72,00,73,00,00,00\n",
                           "\"Protocols\"=hex(7):43,00,41,00,4e,00,00,00,49,00,53,00,4f,00,31,00,35,00,37,00,\\\n"
                           "  36,00,35,00,00,00,4a,00,31,00,38,00,35,00,30,00,56,00,50,00,57,00,00,00,00,\\\n"
                           "  00\n",
                           "  48,49,4a,4b,4c,4d,4e,4f,50,51,52,53,54,55,56,57,58,59\n",
                           "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n", "\"Empty\"=hex:\n", "\"CAN\"=dword:00000001\n",
                           "\"FunctionLibrary\"=\"C:\\\\Program Files\\\\Quarvo\\\\passthru32.dll\"\n",
                           "@=\"Relay+ KV 2G\"\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The source hive came from a CRLF file, but line ends belong to the file and not to the values
  // copied from it.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a "starts with" test. It also
  // shows that SOFTWARE got a section although only the device key below it was ever set.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n", 0), 0u);
}

// The canonical writer and the parser agree on everything in the export.
TEST(HiveFormat, CanonicalRewriteKeepsTheModel) {
  Hive h = Hive::parse(utf16le(crlf16(kExport)), "machine.reg", Root::LocalMachine);
  // The source text is dropped from a copy, which keeps `h` as the reference for the comparison
  // below. Without that step serialize() would give the original lines back and the writer would
  // not be exercised.
  Hive canonical = h;
  canonical.forgetSourceText();
  Hive again = Hive::parse(canonical.serialize(), "machine.reg", Root::LocalMachine);
  EXPECT_TRUE(again.sameContent(h));
  // Writing what was just read must change nothing more, so the canonical form is a fixed point.
  EXPECT_EQ(again.serialize(), canonical.serialize());
}

// Each case changes one value and expects the rest of the file back unchanged, so a BOM that is
// dropped or a line end that is converted shows as a difference.
TEST(HiveFormat, EncodingAndLineEndsAreKept) {
  const std::string body = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n\n";
  struct Case {
    const char* name;
    std::string file;
    Hive::Encoding encoding;
  };
  const Case cases[] = {
      {"utf8 lf", body, Hive::Encoding::Utf8},
      {"utf8 crlf", crlf(body), Hive::Encoding::Utf8},
      {"utf8 bom", "\xEF\xBB\xBF" + body, Hive::Encoding::Utf8Bom},
      {"utf8 bom crlf", "\xEF\xBB\xBF" + crlf(body), Hive::Encoding::Utf8Bom},
      {"utf16", utf16le(crlf16(u"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n\n")),
       Hive::Encoding::Utf16Le},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hive h = parseText(c.file);
    EXPECT_EQ(h.encoding(), c.encoding);
    // Key and value are looked up in the opposite case from the file, and the write below uses the
    // file's own spelling.
    EXPECT_EQ(h.findValue("a", "V")->asString(), "1");
    h.setValue("A", "v", Value::string("2"));
    std::string expected = c.file;
    const bool utf16 = c.encoding == Hive::Encoding::Utf16Le;
    // The search text carries no BOM, because it has to match in the middle of the file. The
    // quotes are part of it, so that only the value matches.
    const std::string from = utf16 ? utf16le(u"\"1\"", false) : "\"1\"";
    const std::string to = utf16 ? utf16le(u"\"2\"", false) : "\"2\"";
    expected.replace(expected.find(from), from.size(), to);
    EXPECT_EQ(h.serialize(), expected);
  }
}

// Sections act in file order. "[-...\\a\\old]" drops Old together with Deep, and the second
// section for A merges into the first: "X" replaces "x", "y"=- deletes y, and w is appended.
TEST(HiveFormat, ImportFormsRemoveAndRepeatedEntriesMerge) {
  Hive h = parseText(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\n\"y\"=\"1\"\n\n"
      "[HKEY_LOCAL_MACHINE\\A\\Old\\Deep]\n\"z\"=\"1\"\n\n"
      "[HKEY_LOCAL_MACHINE\\B]\n\n"
      "[-HKEY_LOCAL_MACHINE\\a\\old]\n\n"
      "[HKEY_LOCAL_MACHINE\\a]\n\"X\"=\"2\"\n\"y\"=-\n\"w\"=\"3\"\n");
  EXPECT_FALSE(h.keyExists("A\\Old"));
  EXPECT_FALSE(h.keyExists("A\\Old\\Deep"));
  // A repeated value keeps its first position but takes the later spelling, X, while the key
  // itself stays "A" as first written.
  EXPECT_EQ(h.valueNames("A"), (std::vector<std::string>{"X", "w"}));
  EXPECT_EQ(h.findValue("A", "x")->asString(), "2");
  EXPECT_EQ(h.subKeyNames(""), (std::vector<std::string>{"A", "B"}));
  // Written back as one section per key, without the import forms.
  EXPECT_EQ(h.serialize(),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\A]\n\"X\"=\"2\"\n\"w\"=\"3\"\n\n"
            "[HKEY_LOCAL_MACHINE\\B]\n\n");
}

TEST(HiveFormat, CommentsStayWithWhatFollowsThem) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "; the device\n[HKEY_LOCAL_MACHINE\\A]\n; why 64\n\"Size\"=dword:00000040\n\"Other\"=\"o\"\n\n; end\n";
  Hive h = parseText(text);
  // 32 is written as 00000020. The comment above the line stays, since only the value's own line
  // is rewritten.
  h.setValue("A", "Size", Value::dword(32));
  // Removes the value's line but neither the blank line nor the comment that follows it.
  h.removeValue("A", "Other");
  EXPECT_EQ(h.serialize(),
            "Windows Registry Editor Version 5.00\n\n"
            "; the device\n[HKEY_LOCAL_MACHINE\\A]\n; why 64\n\"Size\"=dword:00000020\n\n; end\n");
}

// CRs doubled before a break (an editor that wrote "\r\r\n") are part of
// the break, on every kind of line; the rewrite is the same hive, and its
// canonical form is stable.
TEST(HiveFormat, CarriageReturnsBeforeABreakArePartOfIt) {
  // The cases put the extra CRs after each kind of line; the last one ends in a lone CR with no LF
  // behind it.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"after the header", "Windows Registry Editor Version 5.00\r\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"1\"\r\n"},
      {"after a comment in an LF file",
       "Windows Registry Editor Version 5.00\n\n; a note\r\r\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n"},
      {"after a section and a value",
       "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\r\r\n\"v\"=\"1\"\r\r\r\n"},
      {"trailing comment at the end", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n;end\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hive h = parseText(c.text);
    ASSERT_NE(h.findValue("A", "v"), nullptr);
    EXPECT_EQ(h.findValue("A", "v")->asString(), "1");
    // Still built from the source text, so this checks that the kept lines are cleaned of doubled
    // CRs as well. The canonical writer is checked separately below.
    const std::string kept = h.serialize();
    EXPECT_EQ(kept.find("\r\r"), std::string::npos);
    EXPECT_TRUE(parseText(kept).sameContent(h));
    Hive canonical = h;
    canonical.forgetSourceText();
    const std::string written = canonical.serialize();
    EXPECT_EQ(parseText(written).serialize(), written);
  }
}

// A text with line breaks or NUL cannot be quoted; it is kept as hex(1).
TEST(HiveFormat, TextsThatCannotBeQuotedRoundTrip) {
  // The length 10 keeps the embedded NUL and what follows it; built from the bare literal the
  // string would be just "nul".
  const std::string texts[] = {std::string("two\r\nlines"), std::string("nul\0inside", 10), std::string(""),
                               "back\\slash \"quoted\"", "\xF0\x9F\x9A\x97 car"};
  Hive h(Root::CurrentUser);
  for (size_t i = 0; i < std::size(texts); ++i) h.setValue("K", "t" + std::to_string(i), Value::string(texts[i]));
  const std::string file = h.serialize();
  // The line break is visible in the UTF-16LE bytes: 0d,00,0a,00 follows the letters t, w and o.
  EXPECT_NE(file.find("\"t0\"=hex(1):74,00,77,00,6f,00,0d,00,0a,00"), std::string::npos);
  EXPECT_NE(file.find("\"t3\"=\"back\\\\slash \\\"quoted\\\"\""), std::string::npos);
  // The root has to be the one the hive was written with, because the file's section names start
  // with it.
  Hive back = Hive::parse(file, "user.reg", Root::CurrentUser);
  for (size_t i = 0; i < std::size(texts); ++i) {
    const Value* v = back.findValue("K", "t" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    // hex(1) is only another notation for a string, so the type must come back as Sz and not as
    // Binary.
    EXPECT_EQ(v->type, Type::Sz);
    EXPECT_EQ(v->asString(), texts[i]) << i;
  }
}

// Accepts blanks around bytes, a continuation line with nothing on it, a one-digit byte, a comment
// after the value, a short dword, "HEX" in capitals and a trailing comma. An empty place between
// two commas is still an error, as the malformed cases show.
TEST(HiveFormat, HexContinuationIsTolerant) {
  Hive h = parseText(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n"
      "\"a\"=hex:01, 02 ,\\\n\t\t03,\\\n   \\\n  4 ; four bytes\n"
      "\"b\"=dword:1f ; short form\n"
      "\"c\"=HEX(3):ff,\n");
  EXPECT_EQ(h.findValue("A", "a")->data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(h.findValue("A", "b")->asDword(), 0x1Fu);
  EXPECT_EQ(h.findValue("A", "c")->data, (std::vector<uint8_t>{0xFF}));
}

// A file without any bytes needs no header, unlike one that has text in it. The root key, named by
// the empty path, exists even then.
TEST(HiveFormat, EmptyFileIsAnEmptyHive) {
  Hive h = parseText("");
  EXPECT_TRUE(h.subKeyNames("").empty());
  EXPECT_TRUE(h.keyExists(""));
  EXPECT_FALSE(h.keyExists("A"));
}

// The names are checked before the key is created: three of these calls name a key or a value that
// is refused, and the last line shows that "A" was not left behind by them.
TEST(HiveFormat, BadNamesAreRejectedBeforeAnyChange) {
  Hive h(Root::LocalMachine);
  EXPECT_THROW(h.setValue("A\\\\B", "v", Value::dword(1)), std::invalid_argument);
  EXPECT_THROW(h.setValue("A", "two\nlines", Value::dword(1)), std::invalid_argument);
  // C3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte, so the text cannot be
  // stored.
  EXPECT_THROW(h.setValue("A", "v", Value::string("\xC3(")), std::invalid_argument);
  // The empty path is the root of the hive, which cannot be removed.
  EXPECT_THROW(h.removeTree(""), std::invalid_argument);
  EXPECT_FALSE(h.keyExists("A"));
}

// ---- malformed files through the API: the error names file and line, and
// a writer leaves the file alone.

struct Malformed {
  // Also becomes the test's name, with other characters turned into "_", so two cases must still
  // differ after that.
  const char* name;
  std::string file;
  // Counted from 1 in physical lines; an error on a continued hex line is reported where the bad
  // byte stands, not where the value began.
  int line;
  // The text after the "file:line: " prefix, which the test puts in front itself.
  const char* message;
};

// GoogleTest finds this by argument lookup and prints the case's name; otherwise it would dump the
// raw bytes of the struct.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

const std::string kHead = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n";

const Malformed kMalformed[] = {
    {"bad header", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n", 1, "missing header \"Windows Registry Editor Version 5.00\""},
    {"unterminated string", kHead + "\"ok\"=\"1\"\n\"a\"=\"abc\n", 5, "unterminated string"},
    {"unterminated name", kHead + "\"a=\"abc\"\n", 4, "expected '=' after value name"},
    {"missing equals", kHead + "\"a\" \"b\"\n", 4, "expected '=' after value name"},
    {"bad escape", kHead + "\"a\"=\"C:\\Temp\"\n", 4, "invalid escape '\\T' in string"},
    {"bad dword", kHead + "\"a\"=dword:12345678x\n", 4, "invalid dword value"},
    {"long dword", kHead + "\"a\"=dword:123456789\n", 4, "invalid dword value"},
    {"empty dword", kHead + "\"a\"=dword:\n", 4, "invalid dword value"},
    {"bad hex", kHead + "\"a\"=hex:01,0g\n", 4, "invalid hex byte"},
    {"bad hex on continued line", kHead + "\"a\"=hex:01,02,\\\n  03,,04\n", 5, "invalid hex byte"},
    {"hex byte too long", kHead + "\"a\"=hex:123\n", 4, "invalid hex byte"},
    {"continuation at end", kHead + "\"a\"=hex:01,\\", 4, "line continuation at end of file"},
    {"unknown type", kHead + "\"a\"=qword:1\n", 4, "unknown value type"},
    {"value before key", "Windows Registry Editor Version 5.00\n\n\"a\"=\"1\"\n", 3, "value outside any key"},
    {"value in removed key", kHead + "[-HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"1\"\n", 5, "value in a removed key"},
    {"wrong root", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n", 3,
     "key outside HKEY_LOCAL_MACHINE"},
    {"missing bracket", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A\n", 3,
     "missing ']' after key name"},
    {"empty key name", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 3,
     "empty key name in path"},
    {"stray text", kHead + "Vendor=x\n", 4, "expected a [key] or a value"},
    {"bad utf8", kHead + "\"a\"=\"\xC3\x28\"\n", 4, "invalid UTF-8 text"},
    {"nul", kHead + std::string("\"a\"=\"\0\"\n", 8), 4, "NUL character in text"},
    {"hex(1) not utf16", kHead + "\"a\"=hex(1):41\n", 4, "hex(1) data is not UTF-16 text"},
    // What a hive may hold is bounded, so a hostile file cannot make every
    // read take seconds and gigabytes.
    {"key 513 levels deep",
     "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE" + [] {
       std::string p;
       // 513 components are one more than the 512 levels allowed.
       for (int i = 0; i < 513; ++i) p += "\\k";
       return p;
     }() + "]\n", 3, "key nested deeper than 512 levels"},
    {"text value over 1 MiB", kHead + "\"a\"=\"" + std::string((1u << 20) + 1, 'x') + "\"\n", 4,
     "value data longer than 1048576 bytes"},
    {"hex value over 1 MiB", kHead + "\"ok\"=dword:1\n\"a\"=hex:" + [] {
       std::string h;
       // The loop includes its bound and "00" is appended after it, giving 1048578 bytes, two
       // above the limit. Each byte takes three characters, so the file is about 3 MiB and stays
       // below the limit on file size.
       for (size_t i = 0; i <= (1u << 20); ++i) h += "00,";
       return h;
     }() + "00\n", 5, "value data longer than 1048576 bytes"},
    {"lone surrogate", utf16le(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=\"\xD800\"\r\n"),
     4, "invalid UTF-16 text"},
};

class MalformedHive : public regtest::TempRegistry, public ::testing::WithParamInterface<Malformed> {};
class MalformedHiveSize : public regtest::TempRegistry {};

TEST_P(MalformedHive, ReportsFileAndLineAndIsNeverOverwritten) {
  const Malformed& c = GetParam();
  writeBytes(machineFile(), c.file);
  const std::string path = machineFile().string();
  // Caught by hand instead of with EXPECT_THROW, because the file, line and message of the error
  // are compared. FAIL() ends the test if open() returns.
  try {
    Key::open(Root::LocalMachine, "A");
    FAIL() << "no error";
  } catch (const RegistryError& e) {
    EXPECT_EQ(e.file(), path);
    EXPECT_EQ(e.line(), c.line);
    EXPECT_EQ(std::string(e.what()), path + ":" + std::to_string(c.line) + ": " + c.message);
  }
  // Writers have to read the hive before they can change it, so they fail with the same error type
  // and the broken file keeps its bytes.
  EXPECT_THROW(Key::create(Root::LocalMachine, "New"), RegistryError);
  EXPECT_THROW(Key::removeTree(Root::LocalMachine, "A"), RegistryError);
  EXPECT_EQ(readBytes(machineFile()), c.file);
}

TEST_F(MalformedHiveSize, LargerThan16MiBIsRefusedUnread) {
  std::string big = kHead + "\"a\"=\"1\"\n";
  // Fills the file with one long comment line up to 16777217 bytes, one above the limit. The
  // content is otherwise well formed, so only the size can be the reason for the error.
  big += std::string((16u << 20) - big.size() + 1, ';');
  writeBytes(machineFile(), big);
  try {
    Key::open(Root::LocalMachine, "A");
    FAIL() << "no error";
  } catch (const RegistryError& e) {
    // The message has no line number, unlike those for malformed text.
    EXPECT_EQ(std::string(e.what()), machineFile().string() + ": hive larger than 16 MiB");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedHive, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<Malformed>& i) {
                           // GoogleTest allows only letters, digits and "_" in these names:
                           // "hex(1) not utf16" becomes "hex_1__not_utf16". The cast is needed
                           // because isalnum is undefined for negative char values.
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
