/*
 * Checks the migration file parser both on whole files, through parseMigrationContents, and step
 * by step, through the functions of parser_internal.h. Two tests generate every short text over a
 * small alphabet and hold the hand-written scanners against regular expressions, one through a
 * reference parser and one directly with RE2. The others pin down chosen files, options, positions
 * and errors. The tests share no state, and expected blocks are compared byte for byte, marker
 * line included.
 */
#include "pkg/tarnix/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/parser_internal.h"
#include "testing/parser_reference.h"
#include "testing/testing.h"

namespace tarnix {
namespace {

using testutil::IsErr;

// The parser's scanners give what the format's regular expressions give,
// for every short sequence of the pieces that matter to them, and for the
// cases of the other tests.
TEST(ParserTest, AgreesWithThePatterns) {
  const testutil::ReferenceParser ref;
  ASSERT_TRUE(ref.ok());
  // Whole words as pieces bring complete markers within five steps: "--", " ", "migrate:up", "\n",
  // "x" is one such text. The rest are near misses, such as a lone hyphen, which forms "--" only
  // when doubled, and \v, which the patterns do not count as white space.
  const std::vector<std::string> pieces = {
      "--", "-", " ", "\t", "\n", "\r", "\v", "migrate:up", "migrate:down", "x", ":",
      "transaction:false"};
  std::vector<std::string> texts{""};
  // Each round extends the texts of the previous length, held in [begin, end), by every piece.
  // Twelve pieces and five rounds give 271452 texts besides the empty one, so another piece or
  // round makes the test much slower.
  for (size_t begin = 0, len = 0; len < 5; ++len) {
    // The end is taken before the round appends to the same vector; a live size() would keep the
    // loop running over its own output.
    size_t end = texts.size();
    for (size_t i = begin; i < end; ++i) {
      for (const std::string& p : pieces) texts.push_back(texts[i] + p);
    }
    begin = end;
  }
  // These need more than five pieces, so the generated texts do not reach them: several sections,
  // markers split over two lines, CRLF, malformed structures and bytes that are not UTF-8.
  const std::vector<std::string> whole = {
      "-- migrate:up\n\n\n-- migrate:down\n\n",
      "--\nmigrate:up\nSELECT 1;\n-- migrate:down\n",
      "-- migrate:up transaction:false\r\nSELECT 1;\r\n-- migrate:down\r\nSELECT 2;\r\n",
      "-- c\n-- migrate:up a:b:c k: :v\nx\n-- migrate:down\n-- migrate:up\n-- migrate:down t:1\n",
      "-- migrate:up\n-- migrate:down\n-- migrate:down\n",
      "-- migrate:down\nx\n-- migrate:up\n",
      "-- migrate:up caf\xe9\n-- migrate:down \xff transaction:false\n",
  };
  texts.insert(texts.end(), whole.begin(), whole.end());
  for (const std::string& text : texts) {
    // An empty string means agreement. The assertion stops at the first difference, since one
    // scanner error would otherwise repeat over thousands of texts.
    ASSERT_EQ(testutil::CompareWithReference(ref, text), "") << testing::PrintToString(text);
  }
}

TEST(ParserTest, BlocksKnowWhereTheyStart) {
  const std::string text =
      "-- header\n\n-- migrate:up\nA;\n-- migrate:down\nB;\n-- migrate:up\nC;\nD;\n"
      "-- migrate:down\n";
  auto parsed = parseMigrationContents(text);
  TARNIX_ASSERT_OK(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].UpLine, 3);
  EXPECT_EQ((*parsed)[0].DownLine, 5);
  EXPECT_EQ((*parsed)[1].UpLine, 7);
  EXPECT_EQ((*parsed)[1].DownLine, 10);
  // The offset is also relative to the whole text, so cutting there leaves exactly the final
  // marker line.
  EXPECT_EQ(text.substr((*parsed)[1].DownOffset), "-- migrate:down\n");
}

TEST(ParserTest, Skeleton) {
  auto parsed = parseMigrationContents("-- migrate:up\n\n\n-- migrate:down\n\n");
  TARNIX_ASSERT_OK(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  const ParsedMigration& m = (*parsed)[0];
  // Blank lines after a marker belong to its block; nothing is trimmed.
  EXPECT_EQ(m.Up, "-- migrate:up\n\n\n");
  EXPECT_EQ(m.Down, "-- migrate:down\n\n");
  EXPECT_TRUE(m.UpOptions->Transaction());
  EXPECT_TRUE(m.DownOptions->Transaction());
}

// Files that must be refused, each with the error that names its fault.
struct MalformedCase {
  // Becomes the test's name, so it must be unique in the table and hold only letters, digits and
  // underscores, as GoogleTest requires.
  const char* name;
  const char* contents;
  // Only the address is taken when the table is built; the error is read when the test runs.
  const base::Error* want;
};

class MalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, FailsWithItsError) {
  // The contents convert from a C string, so a text with an embedded NUL would be cut short there
  // and cannot be a case of this table.
  EXPECT_THAT(parseMigrationContents(GetParam().contents), IsErr(*GetParam().want));
}

// A file with several faults reports the first in the parser's order: no up marker, a statement
// above the first one, a second down marker in a section, then a section without a down marker.
// DownAboveUp passes the second check because a down marker there reads as a comment line, and
// fails the last. DownAboveUpWithStatement breaks both rules and gets the statement error.
INSTANTIATE_TEST_SUITE_P(
    Parser, MalformedTest,
    testing::Values(
        MalformedCase{"Empty", "", &ErrParseMissingUp},
        MalformedCase{"NoUp", "CREATE TABLE t (id int);\n", &ErrParseMissingUp},
        MalformedCase{"NoDown", "-- migrate:up\nCREATE TABLE t (id int);\n", &ErrParseMissingDown},
        // The down marker lies above every section.
        MalformedCase{"DownAboveUp", "-- migrate:down\n\n-- migrate:up\nSELECT 1;\n",
                      &ErrParseMissingDown},
        MalformedCase{"DownAboveUpWithStatement",
                      "-- migrate:down\nDROP TABLE t;\n-- migrate:up\nSELECT 1;\n",
                      &ErrParseUnexpectedStmt},
        MalformedCase{"TwoDowns",
                      "-- migrate:up\nSELECT 1;\n-- migrate:down\nSELECT 2;\n-- migrate:down\n",
                      &ErrParseMissingUp},
        MalformedCase{"StatementFirst", "SELECT 1;\n-- migrate:up\n-- migrate:down\n",
                      &ErrParseUnexpectedStmt},
        MalformedCase{"BlockCommentFirst", "/* header */\n-- migrate:up\n-- migrate:down\n",
                      &ErrParseUnexpectedStmt},
        MalformedCase{"StraySemicolonFirst", "  ;\n-- migrate:up\n-- migrate:down\n",
                      &ErrParseUnexpectedStmt},
        // Near-markers are comment lines, so the file has no up marker.
        MalformedCase{"Upgrade", "-- migrate:upgrade\n-- migrate:down\n", &ErrParseMissingUp},
        MalformedCase{"IndentedUp", "  -- migrate:up\n-- migrate:down\n", &ErrParseMissingUp},
        MalformedCase{"IndentedDown", "-- migrate:up\n  -- migrate:down\n", &ErrParseMissingDown}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// This error takes a direct call to parseMigrationSection: parseMigrationContents cuts at the up
// markers, so a down marker above the first one falls into the preamble instead. The up marker is
// looked for first, so a text with neither marker reports the missing up.
TEST(ParserTest, WrongOrderInsideOneSection) {
  EXPECT_THAT(parseMigrationSection("-- migrate:down\n-- migrate:up\n"), IsErr(ErrParseWrongOrder));
  EXPECT_THAT(parseMigrationSection("SELECT 1;\n"), IsErr(ErrParseMissingUp));
}

TEST(ParserTest, BlankAndCommentLinesMayPrecedeTheFirstUp) {
  auto parsed = parseMigrationContents(
      "\n-- a comment\n  \t-- indented comment\n \r\n-- migrate:up\nSELECT 1;\n-- migrate:down\n");
  TARNIX_ASSERT_OK(parsed);
  // The preamble is dropped, so the block begins at its marker line.
  EXPECT_EQ((*parsed)[0].Up, "-- migrate:up\nSELECT 1;\n");
}

TEST(ParserTest, StatementsPrecedeMigrateBlocks) {
  // The second argument is the up marker's offset, here 6: five bytes for "-- x" and its line
  // feed, one for the blank line. At offset 0 the preamble is empty, which is allowed.
  EXPECT_FALSE(statementsPrecedeMigrateBlocks("-- x\n\n-- migrate:up\n", 6));
  EXPECT_TRUE(statementsPrecedeMigrateBlocks("-- x\nx\n-- migrate:up\n", 7));
  EXPECT_FALSE(statementsPrecedeMigrateBlocks("-- migrate:up\n", 0));
}

// The preamble check agrees with the blank-line and comment-line patterns for
// every short line over the bytes that matter to them (\v is not white space).
TEST(ParserTest, PreambleLinesAgreeWithPatterns) {
  const re2::RE2 emptyLine(R"(^\s*$)");
  const re2::RE2 commentLine(R"(^\s*--)");
  // There is no line feed because the preamble is split at it, so no line can contain one. The
  // single hyphen lets the loop build both "-", which counts as a statement, and "--", which is a
  // comment.
  const std::string alphabet = " \t\f\r\v-x";
  std::vector<std::string> lines{""};
  for (size_t begin = 0, len = 0; len < 4; ++len) {
    size_t end = lines.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) lines.push_back(lines[i] + c);
    }
    begin = end;
  }
  for (const std::string& line : lines) {
    bool allowed =
        re2::RE2::PartialMatch(line, emptyLine) || re2::RE2::PartialMatch(line, commentLine);
    std::string text = line + "\n-- migrate:up\n";
    // The offset takes in the line's own line feed, so the check also sees the empty piece after
    // it, which must pass.
    EXPECT_EQ(statementsPrecedeMigrateBlocks(text, static_cast<long>(line.size() + 1)), !allowed)
        << testing::PrintToString(line);
  }
}

TEST(ParserTest, TwoSectionsInFileOrder) {
  const std::string text =
      "-- migrate:up\nCREATE TABLE a (id int);\n-- migrate:down\nDROP TABLE a;\n\n"
      "-- migrate:up transaction:false\nCREATE TABLE b (id int);\n-- migrate:down\nDROP TABLE b;\n";
  auto sections = getMigrationSectionSubstrings(text);
  TARNIX_ASSERT_OK(sections);
  ASSERT_EQ(sections->size(), 2u);
  // Without a preamble the sections cover the file with no gap or overlap.
  EXPECT_EQ((*sections)[0] + (*sections)[1], text);

  auto parsed = parseMigrationContents(text);
  TARNIX_ASSERT_OK(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].Up, "-- migrate:up\nCREATE TABLE a (id int);\n");
  // The blank line above the next up marker still belongs to this down block.
  EXPECT_EQ((*parsed)[0].Down, "-- migrate:down\nDROP TABLE a;\n\n");
  EXPECT_EQ((*parsed)[1].Up, "-- migrate:up transaction:false\nCREATE TABLE b (id int);\n");
  EXPECT_EQ((*parsed)[1].Down, "-- migrate:down\nDROP TABLE b;\n");
  EXPECT_TRUE((*parsed)[0].UpOptions->Transaction());
  EXPECT_FALSE((*parsed)[1].UpOptions->Transaction());
  // Options apply to one block only: transaction:false on the up marker leaves the down block of
  // the same section in a transaction.
  EXPECT_TRUE((*parsed)[1].DownOptions->Transaction());
}

TEST(ParserTest, CrlfParsesLikeLf) {
  auto parsed = parseMigrationContents(
      "-- migrate:up transaction:false\r\nSELECT 1;\r\n-- migrate:down\r\nSELECT 2;\r\n");
  TARNIX_ASSERT_OK(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].Up, "-- migrate:up transaction:false\r\nSELECT 1;\r\n");
  // The carriage return directly after the word counts as white space, so this is still a marker,
  // and it stays in the block's text.
  EXPECT_EQ((*parsed)[0].Down, "-- migrate:down\r\nSELECT 2;\r\n");
  // The carriage return is trimmed from the option value.
  EXPECT_FALSE((*parsed)[0].UpOptions->Transaction());
}

TEST(ParserTest, MarkerForms) {
  // No space is needed after the hyphens; trailing blanks still leave a marker.
  auto tight = parseMigrationContents("--migrate:up  \nSELECT 1;\n--migrate:down\t\n");
  TARNIX_ASSERT_OK(tight);
  EXPECT_EQ((*tight)[0].Up, "--migrate:up  \nSELECT 1;\n");
  // White space includes line feeds: "--" alone on a line, then migrate:up.
  auto split = parseMigrationContents("--\nmigrate:up\nSELECT 1;\n-- migrate:down\n");
  TARNIX_ASSERT_OK(split);
  EXPECT_EQ((*split)[0].Up, "--\nmigrate:up\nSELECT 1;\n");
  // A near-marker inside a block is an ordinary comment line of the block.
  auto inner = parseMigrationContents(
      "-- migrate:up\n-- migrate:upgrade\n  -- migrate:up\n-- migrate:down\n-- migrate:downx\n");
  TARNIX_ASSERT_OK(inner);
  // The indented up marker opens no second section. Had "migrate:downx" counted as a marker, the
  // parse would have failed on a second down.
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].Down, "-- migrate:down\n-- migrate:downx\n");
  // The text is bytes: after the marker word and white space, any byte that
  // is not white space counts as a further word, also one that is not UTF-8.
  auto latin1 = parseMigrationContents(
      "-- migrate:up caf\xe9\nSELECT 1;\n-- migrate:down \xff transaction:false\nSELECT 2;\n");
  TARNIX_ASSERT_OK(latin1);
  ASSERT_EQ(latin1->size(), 1u);
  EXPECT_EQ((*latin1)[0].Up, "-- migrate:up caf\xe9\nSELECT 1;\n");
  EXPECT_EQ((*latin1)[0].Down, "-- migrate:down \xff transaction:false\nSELECT 2;\n");
  // The \xff word has no colon and is skipped, without hiding the option after it.
  EXPECT_FALSE((*latin1)[0].DownOptions->Transaction());
}

TEST(ParserTest, Options) {
  struct Case {
    const char* block;
    std::map<std::string, std::string> values;
    bool transaction;
  };
  // A word counts only with exactly one colon, though either side may be empty, and only the exact
  // value "false" turns the transaction off. The function does not require a valid marker: in "--
  // \t migrate:upx:y" it removes 15 bytes, five up to the word and ten for "migrate:up", leaving
  // "x:y". With a single hyphen nothing is removed, so "migrate:up" itself is read as an option.
  const Case cases[] = {
      {"-- migrate:up", {}, true},
      {"-- migrate:up   \r", {}, true},
      {"-- migrate:up transaction:false\nSELECT 1;", {{"transaction", "false"}}, false},
      {"-- migrate:down transaction:false color:red plain a:b:c\n",
       {{"transaction", "false"}, {"color", "red"}},
       false},
      {"-- migrate:up transaction:FALSE", {{"transaction", "FALSE"}}, true},
      {"-- migrate:up transaction:0", {{"transaction", "0"}}, true},
      {"-- migrate:up transaction:no", {{"transaction", "no"}}, true},
      {"-- migrate:up transaction:", {{"transaction", ""}}, true},
      {"-- migrate:up transaction:false:x", {}, true},
      {"-- migrate:up transaction", {}, true},
      {"-- migrate:up :v k:", {{"", "v"}, {"k", ""}}, true},
      // A later word replaces an earlier value of the same name.
      {"-- migrate:up transaction:false transaction:true", {{"transaction", "true"}}, true},
      {"--migrate:up\ttransaction:false  \t x:y", {{"transaction", "false"}, {"x", "y"}}, false},
      // Only the directive itself is removed from the line.
      {"-- \t migrate:upx:y", {{"x", "y"}}, true},
      {"- migrate:up a:b", {{"migrate", "up"}, {"a", "b"}}, true},
  };
  for (const Case& c : cases) {
    auto opts = parseMigrationOptions(c.block);
    EXPECT_EQ(opts->Values(), c.values) << c.block;
    EXPECT_EQ(opts->Transaction(), c.transaction) << c.block;
  }
}

// A large file parses into blocks that reproduce it byte for byte.
TEST(ParserTest, LargeFile) {
  std::string up = "-- migrate:up\n";
  // The quoted "--" sits inside each line, where no marker can start, so 20000 lines must pass
  // without cutting the block.
  for (int i = 0; i < 20000; ++i) up += "INSERT INTO t VALUES (" + std::to_string(i) + ", '--');\n";
  std::string down = "-- migrate:down\nDELETE FROM t;\n";
  auto parsed = parseMigrationContents(up + down);
  TARNIX_ASSERT_OK(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].Up, up);
  EXPECT_EQ((*parsed)[0].Down, down);
}

}  // namespace
}  // namespace tarnix
