/*
 * Pins down the text helpers on exact byte strings, mostly at the borders of their rules: bytes
 * that nearly count as white space, sequences that are nearly valid UTF-8, and letters outside
 * A-Z. Input is written with hex escapes where the bytes themselves matter.
 */
#include "pkg/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::base {
namespace {

TEST(TrimAsciiSpace, TheSixCLocaleBytesOnly) {
  EXPECT_EQ(TrimAsciiSpace(" \t\n\v\f\rx y\r\f\v\n\t "), "x y");
  EXPECT_EQ(TrimAsciiSpace(" \t "), "");
  EXPECT_EQ(TrimAsciiSpace(""), "");
  // No-break space and other bytes outside ASCII stay.
  EXPECT_EQ(TrimAsciiSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  // The right trim leaves the leading space alone.
  EXPECT_EQ(TrimAsciiSpaceRight(" x \n"), " x");
}

TEST(CollapseSpace, RunsBecomeOneSpaceNoneAtTheEnds) {
  EXPECT_EQ(CollapseSpace("\n  create table t (\r\n\ta int\n)  \n"), "create table t ( a int )");
  EXPECT_EQ(CollapseSpace(" \t\r\n "), "");
  // Vertical tab and form feed are not layout here; they stay.
  EXPECT_EQ(CollapseSpace("a\vb\fc"), "a\vb\fc");
}

TEST(DecodeUtf8, ValidAndMalformedSequences) {
  struct Case {
    std::string text;
    long codePoint;
    size_t length;
  };
  // Each malformed row expects length 1, however many bytes its lead byte announces. 0xF8 fits
  // none of the lead-byte patterns, and E2 82 promises three bytes but has two.
  for (const Case& c : std::vector<Case>{
           {"a", 'a', 1},
           {"\xC3\xA9", 0xE9, 2},
           {"\xE2\x82\xAC", 0x20AC, 3},
           {"\xF0\x9F\x98\x80", 0x1F600, 4},
           {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
           {"\x80", -1, 1},              // a stray continuation byte
           {"\xC0\x80", -1, 1},          // overlong
           {"\xE0\x80\x80", -1, 1},      // overlong
           {"\xF0\x80\x80\x80", -1, 1},  // overlong
           {"\xED\xA0\x80", -1, 1},      // a surrogate
           {"\xF4\x90\x80\x80", -1, 1},  // beyond U+10FFFF
           {"\xF8\x88\x80\x80\x80", -1, 1},
           {"\xE2\x82", -1, 1},      // cut off
           {"\xE2\x28\xA1", -1, 1},  // not a continuation byte
       }) {
    Utf8Char got = DecodeUtf8(c.text, 0);
    // PrintToString makes the bytes readable in a failure message, as some of these texts are not
    // valid UTF-8.
    EXPECT_EQ(got.codePoint, c.codePoint) << testing::PrintToString(c.text);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
  }
}

TEST(TrimUnicodeSpace, UnicodeWhiteSpaceSet) {
  const std::vector<std::string> spaces = {"\t",           "\n",           "\v",
                                           "\f",           "\r",           " ",
                                           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                           "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                           "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                           "\xE3\x80\x80"};
  for (const std::string& s : spaces) {
    // The copy between x and y must survive; only the outer two go.
    EXPECT_EQ(TrimUnicodeSpace(s + "x" + s + "y" + s), "x" + s + "y") << "space bytes " << s.size();
  }
  // Near misses are not white space: zero width space, byte order mark, a
  // malformed byte.
  EXPECT_EQ(TrimUnicodeSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(TrimUnicodeSpace("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  // A lone 0xA0 is a stray continuation byte, not U+00A0, so it stays. After 0xC2, in the next
  // line, it does form U+00A0 and is trimmed.
  EXPECT_EQ(TrimUnicodeSpace(" \xA0 "), "\xA0");
  EXPECT_EQ(TrimUnicodeSpace(" \xC2\xA0 "), "");
}

TEST(AsciiLower, LettersAToZOnly) {
  EXPECT_EQ(AsciiLower("PostgreSQL-15_É@Z"), "postgresql-15_É@z");
  EXPECT_EQ(AsciiLower('Q'), 'q');
  // 0xC9 is a capital letter in Latin-1, but as a byte outside A-Z it must not change.
  EXPECT_EQ(AsciiLower('\xC9'), '\xC9');
}

TEST(EscapeControlBytes, ControlsAndMalformedBytesOnly) {
  // The explicit length 5 keeps the NUL, at which a plain literal would stop. "\xC2\x9B" and "2J"
  // are separate literals because a hex escape swallows every hex digit after it, the 2 included.
  const std::pair<std::string, std::string> cases[] = {
      {"db/schema.sql", "db/schema.sql"},
      {"a\nb", "a\\x0ab"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"tab\tcr\r", "tab\\tcr\\r"},
      {std::string("nul\0z", 5), "nul\\x00z"},
      {"del\x7f", "del\\x7f"},
      {"\xC2\x9B" "2J", "\\u009b2J"},  // C1 CSI
      {"caf\xC3\xA9 \xE2\x80\x8B", "caf\xC3\xA9 \xE2\x80\x8B"},
      {"bad\xff\xC3", "bad\\xff\\xc3"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControlBytes(in), want) << in;
}

}  // namespace
}  // namespace tarnix::base
