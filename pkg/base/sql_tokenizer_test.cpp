/*
 * Runs the tokenizer, the statement splitter, the leading-word reader and the offset locator over
 * short SQL texts with known answers. Two helpers render tokens and statement spans as readable
 * strings, and on the way assert that the pieces are contiguous, not empty and cover the whole
 * input. Each row of the two big tables therefore tests those invariants besides its own expected
 * list. Rows for both dialects sit side by side, because the same bytes often have to be cut
 * differently.
 */
#include "pkg/base/sql_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::base {
namespace {

constexpr SqlDialect kPg = SqlDialect::kPostgres;
constexpr SqlDialect kLite = SqlDialect::kSqlite;

// Short labels keep the expected lists readable. The switch has no default, so a compiler that
// warns about unhandled enumerators can point here when a token kind is added.
std::string kindName(SqlTokenKind k) {
  switch (k) {
    case SqlTokenKind::kSpace:
      return "_";
    case SqlTokenKind::kLineComment:
      return "line";
    case SqlTokenKind::kBlockComment:
      return "block";
    case SqlTokenKind::kWord:
      return "word";
    case SqlTokenKind::kQuotedIdentifier:
      return "ident";
    case SqlTokenKind::kString:
      return "str";
    case SqlTokenKind::kDollarString:
      return "dollar";
    case SqlTokenKind::kNumber:
      return "num";
    case SqlTokenKind::kParameter:
      return "param";
    case SqlTokenKind::kSemicolon:
      return ";";
    case SqlTokenKind::kOpenParen:
      return "(";
    case SqlTokenKind::kCloseParen:
      return ")";
    case SqlTokenKind::kOther:
      return "other";
  }
  // Reached only for a value that is none of the enumerators above.
  return "?";
}

// The tokens of `sql` other than white space, as "kind:text", with a "!"
// after the kind of an unterminated one; checks that the tokens cover the
// text exactly.
std::vector<std::string> Shown(std::string_view sql, SqlDialect dialect) {
  std::vector<std::string> out;
  // Where the next token has to begin; it moves on for white space too.
  size_t next = 0;
  for (const SqlToken& t : TokenizeSql(sql, dialect)) {
    EXPECT_EQ(t.begin, next) << "tokens must be contiguous";
    EXPECT_LT(t.begin, t.end) << "tokens must not be empty";
    next = t.end;
    // White space is dropped only after the checks above and the update of `next`. Skipping it
    // sooner would make the following token look like a gap.
    if (t.kind == SqlTokenKind::kSpace) continue;
    out.push_back(kindName(t.kind) + (t.unterminated ? "!" : "") + ":" + std::string(t.Text(sql)));
  }
  // The loop cannot notice tokens that stop too early, so the last end is compared with the text
  // size. An empty text gives no tokens and passes as 0 == 0.
  EXPECT_EQ(next, sql.size()) << "tokens must cover the text";
  return out;
}

// One row of a table, used for tokens and for statement splitting alike; in the latter `tokens`
// holds the expected statements.
struct TokenCase {
  const char* name;
  SqlDialect dialect;
  std::string sql;
  std::vector<std::string> tokens;
};

TEST(SqlTokenizerTest, Tokens) {
  // SQL backslashes are doubled by C++: "'a\\' b" is the text 'a\' b. In "1e'\\' 2" the number
  // takes the e, so the quote opens a standard string that the backslash cannot extend, and 2 is a
  // separate number.
  const TokenCase cases[] = {
      {"empty", kPg, "", {}},
      {"words, numbers, operators",
       kPg,
       "select a1$b, 42+x_;",
       {"word:select", "word:a1$b", "other:,", "num:42", "other:+", "word:x_", ";:;"}},
      {"non-ASCII letters are word bytes",
       kPg,
       "select caf\xC3\xA9",
       {"word:select", "word:caf\xC3\xA9"}},
      {"line comment ends before the line feed",
       kPg,
       "a -- b;\nc",
       {"word:a", "line:-- b;", "word:c"}},
      {"postgres line comment ends at a carriage return",
       kPg,
       "-- x\r'y'",
       {"line:-- x", "str:'y'"}},
      {"sqlite line comment ends only at a line feed",
       kLite,
       "-- x\r'y'\nz",
       {"line:-- x\r'y'", "word:z"}},
      {"postgres block comments nest",
       kPg,
       "/* a /* b */ c */ d",
       {"block:/* a /* b */ c */", "word:d"}},
      {"sqlite block comments end at the first close",
       kLite,
       "/* a /* b */ c */",
       {"block:/* a /* b */", "word:c", "other:*", "other:/"}},
      {"unterminated block comment", kPg, "x /* a /* b */", {"word:x", "block!:/* a /* b */"}},
      {"/*/ opens a comment without closing it", kLite, "/*/ x", {"block!:/*/ x"}},
      {"doubled quotes stay inside", kPg, "'a''b' \"c\"\"d\"", {"str:'a''b'", "ident:\"c\"\"d\""}},
      {"backslash ends a standard string", kPg, "'a\\' b", {"str:'a\\'", "word:b"}},
      {"E string escapes", kPg, "E'a\\'b' e'\\\\'", {"str:E'a\\'b'", "str:e'\\\\'"}},
      {"E string goes on after a line break, escapes too",
       kPg,
       "E'a' -- c\n 'b\\'c'",
       {"str:E'a'", "line:-- c", "str:'b\\'c'"}},
      {"E string does not go on within a line",
       kPg,
       "E'a' 'b\\' x",
       {"str:E'a'", "str:'b\\'", "word:x"}},
      {"a word ending in e takes no escapes", kPg, "xe'\\' y", {"word:xe", "str:'\\'", "word:y"}},
      {"a number glues one letter", kPg, "1e'\\' 2", {"num:1e", "str:'\\'", "num:2"}},
      {"prefixed strings and identifiers",
       kPg,
       "B'01' x'ff' N'n' U&'u' U&\"v\"",
       {"str:B'01'", "str:x'ff'", "str:N'n'", "str:U&'u'", "ident:U&\"v\""}},
      {"U& without a quote is a word and an operator", kPg, "u&x", {"word:u", "other:&", "word:x"}},
      {"dollar bodies, parameters and a lone dollar",
       kPg,
       "$$a;$$ $t1$ $$ $t1$ $1 $ x",
       {"dollar:$$a;$$", "dollar:$t1$ $$ $t1$", "param:$1", "other:$", "word:x"}},
      {"a tag does not start with a digit", kPg, "$1a$", {"param:$1", "word:a$"}},
      {"unterminated dollar body", kPg, "$q$ x $Q$", {"dollar!:$q$ x $Q$"}},
      {"unterminated string", kPg, "x 'a''", {"word:x", "str!:'a''"}},
      {"sqlite quotes",
       kLite,
       "'it''s' \"a\"\"b\" `c``d` [e\"f]",
       {"str:'it''s'", "ident:\"a\"\"b\"", "ident:`c``d`", "ident:[e\"f]"}},
      {"sqlite has no escapes, no dollar bodies, no E strings",
       kLite,
       "E'\\' $$x$$",
       {"word:E", "str:'\\'", "word:$$x$$"}},
      {"sqlite unterminated bracket", kLite, "[a", {"ident!:[a"}},
      {"parentheses", kLite, "f(1);", {"word:f", "(:(", "num:1", "):)", ";:;"}},
  };
  for (const TokenCase& c : cases) EXPECT_EQ(Shown(c.sql, c.dialect), c.tokens) << c.name;
}

// The line comment leaves out its line feed, so that byte is the first of the four spaces after
// "line"; the other three follow the string, the body and the identifier. The word w belongs to
// neither group.
TEST(SqlTokenizerTest, BlankAndQuoted) {
  const auto tokens = TokenizeSql("/*c*/ -- d\n'x' $$y$$ \"z\" w", kPg);
  std::string blank, quoted;
  for (const SqlToken& t : tokens) {
    if (t.IsBlank()) blank += kindName(t.kind) + " ";
    if (t.IsQuoted()) quoted += kindName(t.kind) + " ";
  }
  EXPECT_EQ(blank, "block _ line _ _ _ _ ");
  EXPECT_EQ(quoted, "str dollar ident ");
}

// The statements of `sql`, each with the text before its code in brackets.
std::vector<std::string> Statements(std::string_view sql, SqlDialect dialect) {
  std::vector<std::string> out;
  size_t next = 0;
  // A span with nothing to run has `code` equal to `end`, so all of it lands in the brackets: ";"
  // becomes "[;]".
  for (const SqlStatementSpan& s : SplitSqlStatements(sql, dialect)) {
    EXPECT_EQ(s.begin, next) << "spans must be contiguous";
    EXPECT_LT(s.begin, s.end);
    EXPECT_LE(s.begin, s.code);
    EXPECT_LE(s.code, s.end);
    next = s.end;
    // When a statement starts with its code this is empty, and the brackets are left out.
    std::string lead(sql.substr(s.begin, s.code - s.begin));
    out.push_back((lead.empty() ? "" : "[" + lead + "]") +
                  std::string(sql.substr(s.code, s.end - s.code)));
  }
  EXPECT_EQ(next, sql.size()) << "spans must cover the text";
  return out;
}

// The body rows depend on telling one END from another. In the SQLite trigger, "then 2 end;" does
// not close the body because no semicolon stands before that END; the next one follows a semicolon
// and does. In the PostgreSQL routine the first END closes the CASE and the last one closes BEGIN
// ATOMIC. Without a CREATE in front, "begin;" is a statement of its own.
TEST(SplitSqlStatementsTest, Cuts) {
  const TokenCase cases[] = {
      {"empty", kLite, "", {}},
      {"comments belong to the next statement",
       kPg,
       "-- a;\nselect 1; /* ; */ select 2",
       {"[-- a;\n]select 1;", "[ /* ; */ ]select 2"}},
      {"only blanks after the last semicolon",
       kLite,
       "select 1;\n-- end\n",
       {"select 1;", "[\n-- end\n]"}},
      {"empty statements", kLite, ";;", {"[;]", "[;]"}},
      {"parentheses hold semicolons on postgres",
       kPg,
       "select (1;2); select 3;",
       {"select (1;2);", "[ ]select 3;"}},
      {"postgres BEGIN ATOMIC body, CASE inside",
       kPg,
       "create or replace function f() returns int begin atomic select case when true then 1 "
       "end; select 2; end; select 3;",
       {"create or replace function f() returns int begin atomic select case when true then 1 "
        "end; select 2; end;",
        "[ ]select 3;"}},
      {"begin is a transaction outside a routine",
       kPg,
       "begin; select 1; end;",
       {"begin;", "[ ]select 1;", "[ ]end;"}},
      {"sqlite trigger body ends at ; END ;",
       kLite,
       "create temp trigger t after insert on a begin insert into b values (1); "
       "update b set x = case when 1 then 2 end; end; select 1;",
       {"create temp trigger t after insert on a begin insert into b values (1); update b set x "
        "= case when 1 then 2 end; end;",
        "[ ]select 1;"}},
      {"sqlite EXPLAIN CREATE TRIGGER",
       kLite,
       "explain create trigger t before delete on a begin select 1; end; select 2;",
       {"explain create trigger t before delete on a begin select 1; end;", "[ ]select 2;"}},
      {"a comment between ; and END",
       kLite,
       "create trigger t after insert on a begin select 1; /* x */ END -- y\n; x",
       {"create trigger t after insert on a begin select 1; /* x */ END -- y\n;", "[ ]x"}},
      {"sqlite has no parentheses rule", kLite, "select (1; 2)", {"select (1;", "[ ]2)"}},
      {"unterminated quote runs to the end",
       kLite,
       "select 'a; select 2;",
       {"select 'a; select 2;"}},
  };
  for (const TokenCase& c : cases) EXPECT_EQ(Statements(c.sql, c.dialect), c.tokens) << c.name;
}

// Words inside comments do not count, so "to be safe" never shows up. A quoted "to" ends the list
// although its text looks like a keyword, and a text that opens with a string gives no words at
// all. With limit 2, five words are cut to the first two.
TEST(SqlLeadingWordsTest, ReadsPastComments) {
  struct Case {
    SqlDialect dialect;
    std::string sql;
    size_t limit;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {kPg, "ROLLBACK /* to be safe */;", 3, {"rollback"}},
      {kLite, "ROLLBACK -- to be safe\n;", 3, {"rollback"}},
      {kPg, "  /* a /* nested */ b */ Rollback\n-- c\nTo s", 3, {"rollback", "to", "s"}},
      {kPg, "rollback transaction to savepoint x", 2, {"rollback", "transaction"}},
      {kLite, "commit \"to\"", 3, {"commit"}},
      {kPg, "'x' commit", 3, {}},
      {kPg, "", 3, {}},
  };
  // The rows have no name, so the SQL itself labels a failure.
  for (const Case& c : cases)
    EXPECT_EQ(SqlLeadingWords(c.sql, c.dialect, c.limit), c.words) << c.sql;
}

TEST(LocateSqlOffsetTest, LinesAndCharacters) {
  // Eight bytes: line feeds at offsets 2 and 7, and a two-byte character at 4 and 5.
  const std::string text = "ab\nc\xC3\xA9x\n";
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // inside the braces.
  EXPECT_EQ(LocateSqlOffset(text, 0), (SqlLineColumn{1, 1}));
  // A line feed still belongs to the line it ends.
  EXPECT_EQ(LocateSqlOffset(text, 2), (SqlLineColumn{1, 3}));
  EXPECT_EQ(LocateSqlOffset(text, 3), (SqlLineColumn{2, 1}));
  EXPECT_EQ(LocateSqlOffset(text, 6), (SqlLineColumn{2, 3}));  // é is one column
  // 99 is taken as 8, just past the final line feed, which is the start of a third, empty line.
  EXPECT_EQ(LocateSqlOffset(text, 99), (SqlLineColumn{3, 1}));
}

}  // namespace
}  // namespace tarnix::base
