/*
 * Pins down how SQL text is trimmed, how query results are read as text or bool, and how a URL
 * path becomes a database name. The trimming and name tests are tables of input and wanted output
 * and need no database. The query tests share a fixture with a small SQLite table, chosen so that
 * NULLs, missing rows and wrong column counts can be reached. Error texts are compared as well, so
 * rewording a message in the library also means changing it here.
 */
#include "pkg/dbutil/dbutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"

namespace tarnix::dbutil {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// The order of the steps shows in "--\n   \nselect": the line of three spaces is not yet empty
// when the preamble is judged, so it ends the preamble, and only then is it cut to an empty line,
// giving "\nselect\n". A carriage return before the line feed does not count as content, so "\r\n"
// is still a blank preamble line.
TEST(TrimLeadingSQLCommentsTest, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"preamble dropped, later comments and blanks kept",
       "-- dump\n-- of a db\n\nCREATE TABLE a ();\n-- note\n\nCREATE TABLE b ();   \n",
       "CREATE TABLE a ();\n-- note\n\nCREATE TABLE b ();\n"},
      {"no final line feed", "-- x\nselect 1", "select 1\n"},
      {"single hyphen ends the preamble", "-\n-- y\nselect", "-\n-- y\nselect\n"},
      {"only comments", "-- a\n\n--b\n--", ""},
      {"empty", "", ""},
      {"carriage returns", "-- a\r\n\r\nselect 1;  \r\nx\r", "select 1;\nx\n"},
      {"indented comment ends the preamble", "  -- a\nselect", "  -- a\nselect\n"},
      {"line of spaces ends the preamble and prints empty", "--\n   \nselect", "\nselect\n"},
      {"trailing tabs and blank lines", "a\t \n\n\n", "a\n\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(TrimLeadingSQLComments(c.in), Optional(c.want)) << c.name;
  }
}

// Blanks at the end of a line are part of the value when the line ends
// inside a literal, a quoted identifier or a function body: a schema file
// that dropped them would load back a different database.
TEST(TrimLeadingSQLCommentsTest, KeepsLineEndsInsideQuotes) {
  struct Case {
    const char* name;
    SqlDialect dialect;
    std::string in, want;
  };
  constexpr SqlDialect pg = SqlDialect::kPostgres, lite = SqlDialect::kSqlite;
  // What counts is the state at the line feed, not whether the line holds a quote. In 'a\'; the
  // backslash is plain text, the string is closed and the blanks after the semicolon go. In
  // E'it\'s the same backslash escapes the quote, so the string runs on and its blanks stay.
  const Case cases[] = {
      {"string literal", pg, "SELECT 'a   \nb';   \n", "SELECT 'a   \nb';\n"},
      {"doubled quote stays inside", pg, "SELECT 'it''s   \nb';  \n", "SELECT 'it''s   \nb';\n"},
      {"dollar body", pg, "AS $$\nSELECT 'a   \nb';  \n$$;  \n",
       "AS $$\nSELECT 'a   \nb';  \n$$;\n"},
      {"tagged body holds $$", pg, "AS $fn$ $$   \n x $fn$;  \n", "AS $fn$ $$   \n x $fn$;\n"},
      {"quoted identifier", pg, "CREATE TABLE \"t  \nx\" ();  \n", "CREATE TABLE \"t  \nx\" ();\n"},
      {"E string with escaped quote", pg, "SELECT E'it\\'s   \nb';  \n",
       "SELECT E'it\\'s   \nb';\n"},
      {"backslash ends a standard string", pg, "SELECT 'a\\';   \nb  \n", "SELECT 'a\\';\nb\n"},
      {"word ending in E is no prefix", pg, "SELECT fE'a\\';   \nb  \n", "SELECT fE'a\\';\nb\n"},
      {"carriage return inside kept", pg, "SELECT 'a \r\nb';\r\n", "SELECT 'a \r\nb';\n"},
      {"quote in a line comment", pg, "x -- it's  \ny  \n", "x -- it's\ny\n"},
      {"nested block comment", pg, "/* /* */ it's  \n */ y  \n", "/* /* */ it's\n */ y\n"},
      {"dollar inside a word, parameter", pg, "a$b$   \n$1  \nc  \n", "a$b$\n$1\nc\n"},
      {"closed on its line", pg, "SELECT 'a', \"b\", $$c$$;  \nd  \n",
       "SELECT 'a', \"b\", $$c$$;\nd\n"},
      {"a body right after another", pg, "$a$x$a$$b$ y  \n$b$  \n", "$a$x$a$$b$ y  \n$b$\n"},
      {"a line comment ends at a carriage return", pg, "x -- c\r'a  \nb'  \n",
       "x -- c\r'a  \nb'\n"},
      {"brackets are code on PostgreSQL", pg, "a[1  \n]  \n", "a[1\n]\n"},
      {"sqlite brackets", lite, "CREATE TABLE [t  \nx] (a);  \n", "CREATE TABLE [t  \nx] (a);\n"},
      {"sqlite backticks", lite, "CREATE TABLE `t  \nx` (a);  \n", "CREATE TABLE `t  \nx` (a);\n"},
      {"sqlite string, backslash literal", lite, "SELECT 'a\\';   \nSELECT e'b  \nc';  \n",
       "SELECT 'a\\';\nSELECT e'b  \nc';\n"},
      {"sqlite has no dollar bodies", lite, "SELECT $$a   \nb  \n", "SELECT $$a\nb\n"},
      {"sqlite block comments do not nest", lite, "/* /* */ 'a  \nb'  \n", "/* /* */ 'a  \nb'\n"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(TrimLeadingSQLComments(c.in, c.dialect), Optional(c.want)) << c.name;
  }
}

TEST(TrimLeadingSQLCommentsTest, LineLimit) {
  // Exactly 65536 bytes, the longest line accepted; the line feed is not counted.
  const std::string longest(64 * 1024, 'x');
  EXPECT_THAT(TrimLeadingSQLComments("-- c\n" + longest + "\nend"), Optional(longest + "\nend\n"));
  // One byte more is refused, and the good line before it does not lead to a partial result.
  EXPECT_THAT(TrimLeadingSQLComments("select 1;\n" + longest + "x\nend\n"),
              testutil::HasErrText("line too long: more than 65536 bytes"));
  // The limit also covers preamble lines: this comment of 65538 bytes is refused although it would
  // have been dropped.
  EXPECT_THAT(TrimLeadingSQLComments("--" + longest),
              testutil::HasErrText("line too long: more than 65536 bytes"));
}

// GoogleTest builds a new fixture object for each test, so no test sees another's changes. The
// inserts leave out the id, which SQLite then numbers from 1: the rows are (1, a), (2, b) and (3,
// NULL).
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sqldb::OpenSqlite(dir_.Join("q.db"));
    TARNIX_ASSERT_OK(
        db_->Exec("create table t (id integer primary key, name text);"
                  "insert into t (name) values ('a'), ('b'), (null);"));
  }
  // Declared before db_ because members are destroyed in reverse order: the handle goes first,
  // while the folder object still exists.
  testutil::TempDir dir_;
  std::unique_ptr<sqldb::Handle> db_;
};

TEST_F(QueryTest, QueryColumn) {
  // The bound 3 keeps ids 1 and 2 and leaves out the NULL name, which would fail the whole call,
  // as the unfiltered query below shows.
  EXPECT_THAT(QueryColumn(*db_, "select name from t where id < ? order by id", {std::int64_t{3}}),
              Optional(ElementsAre("a", "b")));
  EXPECT_THAT(QueryColumn(*db_, "select name from t where id > 10"), Optional(ElementsAre()));
  EXPECT_THAT(QueryColumn(*db_, "select name from t order by id"),
              testutil::HasErrText("sql: converting NULL to string is unsupported"));
  EXPECT_THAT(QueryColumn(*db_, "select id, name from t"),
              testutil::HasErrText("sql: expected 1 column in the result, got 2"));
  auto bad = QueryColumn(*db_, "select nope from t");
  ASSERT_FALSE(bad);
  EXPECT_NE(base::As<sqldb::SqliteError>(bad.error()), nullptr) << "returned unwrapped";
}

TEST_F(QueryTest, QueryValue) {
  // Three rows match; extra rows are no error and the first one is taken.
  EXPECT_THAT(QueryValue(*db_, "select name from t order by id"), Optional(std::string("a")));
  // Row 3 holds NULL, which QueryValue reads as empty text where QueryColumn reports an error. A
  // missing row stays distinct from that, as ErrNoRows.
  EXPECT_THAT(QueryValue(*db_, "select name from t where id = $1", {std::int64_t{3}}),
              Optional(std::string()));
  EXPECT_THAT(QueryValue(*db_, "select name from t where id = 99"), testutil::IsErr(ErrNoRows));
  EXPECT_THAT(QueryValue(*db_, "select id, name from t"),
              testutil::HasErrText("sql: expected 1 column in the result, got 2"));
  EXPECT_THAT(QueryValue(*db_, "select nope from t"), testutil::HasErrText("no such column: nope"));
}

TEST_F(QueryTest, RowReadsTheFirstRowOrReportsNone) {
  // Descending order puts row 3 first, so one row offers both a number read as text and a NULL.
  Row first = db_->QueryRow("select id, name from t order by id desc");
  EXPECT_THAT(first.Text(0), Optional(std::string("3")));
  EXPECT_THAT(first.Nullable(1), Optional(Value()));
  EXPECT_THAT(first.Bool(5), testutil::HasErrText("sql: column index 5 out of range [0,2)"));
  // QueryRow hands back a Row even when nothing matched; the missing row is reported when a column
  // is read.
  Row none = db_->QueryRow("select id from t where id = 99");
  EXPECT_THAT(none.Text(), testutil::IsErr(ErrNoRows));
  EXPECT_THAT(none.Bool(), testutil::IsErr(ErrNoRows));

  auto rows = db_->Query("select id from t");
  TARNIX_ASSERT_OK(rows);
  // The cursor starts before the first row, so Next must succeed before a column can be read, and
  // once it has returned false reads are refused again.
  EXPECT_THAT(rows->Text(0), testutil::HasErrText("sql: Scan called without calling Next"));
  while (rows->Next()) {
  }
  EXPECT_THAT(rows->Text(0), testutil::HasErrText("sql: Rows are closed"));
  EXPECT_FALSE(rows->Next());
  // A range for sees every row, whatever the cursor did.
  std::vector<std::string> ids;
  // A failed read would add "?" and still count, so the comparison below checks the number of rows
  // visited, not their values.
  for (const RowView row : *rows) ids.push_back(row.Text(0).value_or("?"));
  EXPECT_EQ(ids.size(), rows->size());
  EXPECT_THAT((*rows->begin()).Text(1),
              testutil::HasErrText("sql: column index 1 out of range [0,1)"));
}

TEST(RowsTest, BoolSpellings) {
  Rows rows({"v"}, {{"t"}, {"TRUE"}, {"1"}, {"f"}, {"false"}, {"0"}, {"yes"}, {std::nullopt}});
  std::vector<std::string> got;
  while (rows.Next()) {
    auto b = rows.Bool(0);
    // Storing the error text in place of a value lets one list check all the spellings, and shows
    // that a failed conversion does not stop the cursor: the NULL after "yes" is still reached.
    got.push_back(b ? (*b ? "true" : "false") : b.error().Message());
  }
  EXPECT_THAT(got, ElementsAre("true", "true", "true", "false", "false", "false",
                               "sql: converting \"yes\" to bool: invalid syntax",
                               "sql: converting NULL to bool is unsupported"));
}

TEST(DatabaseNameTest, Cases) {
  struct Case {
    std::string path, want;
  };
  // Only one leading slash is removed: "//x" gives "/x", and the inner slash of "/a/b" stays.
  const Case cases[] = {
      {"/app", "app"}, {"", ""}, {"/", ""}, {"/a/b", "a/b"}, {"app", "app"}, {"//x", "/x"},
  };
  for (const Case& c : cases) {
    base::Url u;
    u.path = c.path;
    EXPECT_EQ(DatabaseName(u), c.want) << c.path;
  }
}

}  // namespace
}  // namespace tarnix::dbutil
