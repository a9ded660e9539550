/*
 * Feeds hand-made records to a LineAssembler and compares the text it appends to a string, with no
 * threads, queue or file involved. The thread number in a record decides which unfinished line it
 * continues. Text reaches the output when its line ends, grows too long or finish() is called, so
 * several tests check the string between calls.
 */
#include "line_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using tracesink::LineAssembler;
using tracesink::Record;

// Sets kEndsLine from the last byte of the text; tests add other fields and flags afterwards. The
// text and its terminator must fit into Record::text, as memcpy does not check.
Record rec(uint32_t thread, const char* prefix, uint8_t tab, bool lineStart, const char* text) {
  Record r;
  r.thread = thread;
  std::strncpy(r.prefix, prefix, sizeof r.prefix - 1);
  r.prefix[sizeof r.prefix - 1] = '\0';
  r.tab = tab;
  size_t n = std::strlen(text);
  std::memcpy(r.text, text, n + 1);
  r.length = static_cast<uint16_t>(n);
  r.flags = lineStart ? Record::kLineStart : 0;
  if (n && text[n - 1] == '\n') r.flags |= Record::kEndsLine;
  return r;
}

TEST(LineAssembler, PiecesOfOneThreadStayTogetherWhileOthersWrite) {
  LineAssembler a(false);
  std::string out;
  a.add(rec(1, "A: ", 1, true, "start"), out);
  a.add(rec(2, "B: ", 0, true, "other line\n"), out);
  a.add(rec(1, "ignored: ", 3, false, " middle"), out);  // continuation: no prefix, no indent
  EXPECT_EQ(out, "B: other line\n");
  a.add(rec(1, "A: ", 1, false, " end\n"), out);
  EXPECT_EQ(out, "B: other line\nA:   start middle end\n");
}

TEST(LineAssembler, EveryLineOfOneCallGetsThePrefix) {
  LineAssembler a(false);
  std::string out;
  a.add(rec(1, "P: ", 0, true, "one\ntwo\nthr"), out);
  a.add(rec(1, "P: ", 0, false, "ee\n"), out);
  EXPECT_EQ(out, "P: one\nP: two\nP: three\n");
}

TEST(LineAssembler, CutTextIsMarkedAndKeepsItsLineEnd) {
  LineAssembler a(false);
  std::string out;
  Record r = rec(1, "", 0, true, "abc");
  // The text has no newline, so the assembler must add one after the mark.
  r.flags |= Record::kCut | Record::kEndsLine;
  a.add(r, out);
  a.add(rec(1, "", 0, true, "next\n"), out);
  EXPECT_EQ(out, "abc[...]\nnext\n");
}

TEST(LineAssembler, DroppedCountComesBeforeTheLineThatCarriesIt) {
  LineAssembler a(false);
  std::string out;
  Record r = rec(1, "", 0, true, "x\n");
  r.droppedBefore = 17;
  a.add(r, out);
  EXPECT_EQ(out, "... 17 trace lines dropped\nx\n");
}

TEST(LineAssembler, FinishClosesUnfinishedLinesAndLongOnesAreWrittenEarly) {
  LineAssembler a(false);
  std::string out;
  a.add(rec(3, "T: ", 0, true, "never ended"), out);
  EXPECT_EQ(out, "");
  a.finish(out);
  EXPECT_EQ(out, "T: never ended\n");

  out.clear();
  std::string piece(400, 'y');
  size_t pieces = 0;
  while (out.empty()) {
    // Just the first piece starts a line and none ends it, so the loop stops when the assembler
    // writes the line early.
    a.add(rec(4, "", 0, pieces == 0, piece.c_str()), out);
    ++pieces;
  }
  EXPECT_GT(out.size(), LineAssembler::kMaxPending);
  EXPECT_EQ(out.back(), '\n');
}

TEST(LineAssembler, TimeStampLeadsTheLine) {
  LineAssembler a(true);
  std::string out;
  Record r = rec(1, "J: ", 1, true, "x\n");
  // 1234567 microseconds are 1.234567 s, rounded to 1.235.
  r.timeUs = 1234567;
  a.add(r, out);
  EXPECT_EQ(out, "[     1.235] J:   x\n");
}

}  // namespace
