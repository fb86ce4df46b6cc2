/*
 * Runs SplitStatements over a table of small scripts and compares the pieces it cuts with the
 * expected ones, in order and in number. Each script passes through Pieces, which first checks the
 * offsets of the spans against each other and against the script, then renders every span as text.
 * The table therefore states only readable strings, while the rules on offsets are checked for
 * each case without being written out. No server is involved: the expected cuts are literals in
 * the table.
 */
#include "pkg/driver/postgres/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::postgres {
namespace {

// The pieces of `script`, each with its code part marked: the text before
// the statement's first byte in brackets, so a case shows both at once.
std::vector<std::string> Pieces(std::string_view script) {
  std::vector<std::string> out;
  size_t next = 0;
  for (const StatementSpan& s : SplitStatements(script)) {
    // Together with the size check after the loop this rules out gaps and overlaps: the first span
    // must begin at 0 and each later one where its predecessor ended.
    EXPECT_EQ(s.begin, next) << "spans must be contiguous";
    EXPECT_LT(s.begin, s.end);
    EXPECT_LE(s.begin, s.code);
    // Equality is allowed because a span without code has its code offset at its end. In ";;
    // select 1;" the spans are 0 to 1 with code at 1, 1 to 2 with code at 2, and 2 to 12 with code
    // at 3, which gives "[;]", "[;]" and "[ ]select 1;".
    EXPECT_LE(s.code, s.end);
    next = s.end;
    std::string lead(script.substr(s.begin, s.code - s.begin));
    // A statement that starts right at its span's begin gets no brackets, so "[]" never appears in
    // an expected piece.
    std::string piece = lead.empty() ? "" : "[" + lead + "]";
    piece += script.substr(s.code, s.end - s.code);
    out.push_back(piece);
  }
  // For an empty script the loop does not run, and 0 must equal the size.
  EXPECT_EQ(next, script.size()) << "spans must cover the script";
  return out;
}

// The script is written with C++ escapes, so two backslashes in the table are one byte to the
// splitter.
struct Case {
  const char* name;
  std::string script;
  std::vector<std::string> pieces;
};

TEST(SplitStatementsTest, CutsWherePsqlCuts) {
  // Many cases end in a second statement because it shows whether the state was left correctly. In
  // the E string case on one line, 'b\' is a new plain literal; were it read with escapes, its
  // closing quote would be skipped and both statements would come out as one piece. In the BEGIN
  // ATOMIC case the depth goes to 1 at BEGIN, 2 at CASE, 1 at the first END and 0 at the second,
  // so only the semicolon after that one cuts.
  const Case cases[] = {
      {"empty", "", {}},
      {"one without semicolon", "select 1", {"select 1"}},
      {"two, with the comment before each kept with it",
       "-- migrate:up transaction:false\ncreate index concurrently a on t (x);\n"
       "create index concurrently b on t (y);\n",
       {"[-- migrate:up transaction:false\n]create index concurrently a on t (x);",
        "[\n]create index concurrently b on t (y);", "[\n]"}},
      {"empty statements", ";; select 1;", {"[;]", "[;]", "[ ]select 1;"}},
      {"semicolon in a string",
       "select 'a;b''c;'; select 2;",
       {"select 'a;b''c;';", "[ ]select 2;"}},
      {"backslash ends no standard string",
       "select 'a\\'; select 2;",
       {"select 'a\\';", "[ ]select 2;"}},
      {"E string with escaped quote",
       "select E'a\\';b'; select 2;",
       {"select E'a\\';b';", "[ ]select 2;"}},
      {"e string, doubled quote",
       "select e'x''; y'; select 2",
       {"select e'x''; y';", "[ ]select 2"}},
      {"E string continued on the next line keeps its escapes",
       "select E'a'\n  'b\\';c'; select 2;",
       {"select E'a'\n  'b\\';c';", "[ ]select 2;"}},
      {"E string not continued on the same line",
       "select E'a' 'b\\'; select 2;",
       {"select E'a' 'b\\';", "[ ]select 2;"}},
      {"a word ending in e is no E prefix",
       "select xe'\\'; select 2;",
       {"select xe'\\';", "[ ]select 2;"}},
      {"a number before e is no E prefix",
       "select 1e'\\'; select 2;",
       {"select 1e'\\';", "[ ]select 2;"}},
      {"quoted identifier",
       "create table \"a;\"\"b\" (x int); select 2;",
       {"create table \"a;\"\"b\" (x int);", "[ ]select 2;"}},
      {"U& identifier and string",
       "select U&'a;' as U&\"b;\"; select 2;",
       {"select U&'a;' as U&\"b;\";", "[ ]select 2;"}},
      {"dollar quotes",
       "select $$a;b$$; select $x$ $$; $y$ $x$; select 3;",
       {"select $$a;b$$;", "[ ]select $x$ $$; $y$ $x$;", "[ ]select 3;"}},
      {"function body in dollar quotes",
       "create function f() returns int as $body$ begin return 1; end $body$ language plpgsql;\n"
       "select f();",
       {"create function f() returns int as $body$ begin return 1; end $body$ language plpgsql;",
        "[\n]select f();"}},
      {"dollar sign in an identifier starts no quote",
       "select a$b$; select 2;",
       {"select a$b$;", "[ ]select 2;"}},
      {"parameter", "select $1; select $2$x$;$x$;", {"select $1;", "[ ]select $2$x$;$x$;"}},
      {"line comments",
       "select 1 -- not the end;\n; select 2;",
       {"select 1 -- not the end;\n;", "[ ]select 2;"}},
      {"nested block comments",
       "/* a /* b; */ c; */ select 1; /* x */",
       {"[/* a /* b; */ c; */ ]select 1;", "[ /* x */]"}},
      {"comment opener inside an operator",
       "select 1 +/* ; */ 2; select 3;",
       {"select 1 +/* ; */ 2;", "[ ]select 3;"}},
      {"parentheses",
       "create rule r as on insert to t do also (insert into a values (1); "
       "insert into b values (2)); select 1;",
       {"create rule r as on insert to t do also (insert into a values (1); insert into b values "
        "(2));",
        "[ ]select 1;"}},
      {"a stray closing parenthesis", "select 1); select 2;", {"select 1);", "[ ]select 2;"}},
      {"BEGIN ATOMIC body",
       "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN "
       "true THEN 1 END; END; SELECT 2;",
       {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN "
        "true THEN 1 END; END;",
        "[ ]SELECT 2;"}},
      {"OR REPLACE PROCEDURE",
       "create or replace procedure p() begin atomic insert into t values (1); end;\nselect 2;",
       {"create or replace procedure p() begin atomic insert into t values (1); end;",
        "[\n]select 2;"}},
      {"BEGIN outside a routine is a transaction",
       "begin; select 1; end;",
       {"begin;", "[ ]select 1;", "[ ]end;"}},
      {"a routine's parameters hold no body",
       "create function f(begin int) returns int "
       "return 1; select 2;",
       {"create function f(begin int) returns int return 1;", "[ ]select 2;"}},
      {"unterminated string runs to the end", "select 'a; select 2;", {"select 'a; select 2;"}},
      {"unterminated dollar quote", "select $q$ a; b", {"select $q$ a; b"}},
      {"unterminated comment", "select 1; /* a; b", {"select 1;", "[ /* a; b]"}},
  };
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so one run reports every failing case. The name is
    // attached here only; a failed check inside Pieces is reported without it.
    EXPECT_EQ(Pieces(c.script), c.pieces) << c.name;
  }
}

}  // namespace
}  // namespace tarnix::postgres
