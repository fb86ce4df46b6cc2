/*
 * Checks the guard from single statements up to whole migration files, under both the PostgreSQL
 * and the SQLite dialect. The cases pair real transaction ends with look-alikes: the same words in
 * strings, comments, quoted names, function bodies and triggers.
 */
#include "pkg/tarnix/transaction_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

constexpr base::SqlDialect kPg = base::SqlDialect::kPostgres;
constexpr base::SqlDialect kLite = base::SqlDialect::kSqlite;

TEST(TransactionEndWordTest, ReadsTheWordsAsTheServerDoes) {
  struct Case {
    std::string statement;
    std::string want;  // "" for a statement that keeps the transaction open
  };
  // The "to be safe" comments and the quoted "to" would pass for ROLLBACK TO if comment text or
  // quoted names counted as keywords.
  const Case cases[] = {
      {"COMMIT;", "commit"},
      {"end", "end"},
      {"abort;", "abort"},
      {"prepare transaction 'x';", "prepare"},
      {"prepare q as select 1;", ""},
      {"ROLLBACK;", "rollback"},
      {"rollback work;", "rollback"},
      {"rollback and chain;", "rollback"},
      {"ROLLBACK TO SAVEPOINT a;", ""},
      {"rollback transaction to a;", ""},
      {"ROLLBACK /* to be safe */;", "rollback"},
      {"ROLLBACK -- to be safe\n;", "rollback"},
      {"ROLLBACK /* a */ TO /* b */ a;", ""},
      {"rollback \"to\";", "rollback"},
      {"select 'commit';", ""},
      {"commitx;", ""},
  };
  for (const Case& c : cases) {
    for (base::SqlDialect d : {kPg, kLite}) {
      EXPECT_EQ(TransactionEndWord(c.statement, d), c.want) << c.statement;
    }
  }
  // A nested comment is PostgreSQL's alone: SQLite's ends at the first "*/".
  EXPECT_EQ(TransactionEndWord("rollback /* /* */ to */ a", kPg), "rollback");
  EXPECT_EQ(TransactionEndWord("rollback /* /* */ to */ a", kLite), "");
}

TEST(FindTransactionEndTest, FirstEndingStatementOfTheFile) {
  // "commit;" stands in a string and in a comment before the real one, so a plain text search
  // would stop too early.
  const std::string block =
      "-- migrate:up\nselect 'commit;';\n/* commit; */ create table t (x int);\n  CoMmIt;\n";
  auto end = FindTransactionEnd(block, kPg);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->word, "commit");
  EXPECT_EQ(block.substr(end->statement.code, end->statement.end - end->statement.code), "CoMmIt;");
  EXPECT_FALSE(
      FindTransactionEnd("create function f() returns int language sql as $$ commit $$;", kPg));
  // Splitting at the semicolon inside the trigger body would leave "end;" as a statement of its
  // own and report it.
  EXPECT_FALSE(
      FindTransactionEnd("create trigger t after insert on a begin delete from b; end;", kLite));

  // Only blocks that run in the migration's transaction count, in any section.
  auto sections = parseMigrationContents(
      "-- migrate:up\ncreate table a (x int);\n-- migrate:down\ndrop table a;\n"
      "-- migrate:up transaction:false\ncommit;\n-- migrate:down\nrollback;\n"
      "-- migrate:up\nselect 1;\n-- migrate:down\nend;\n");
  ASSERT_TRUE(sections.has_value()) << sections.error().Message();
  // The only ending statement in an up block is the commit of section 1, which transaction:false
  // exempts.
  EXPECT_FALSE(FindTransactionEndInFile(*sections, /*up=*/true, kPg));
  auto down = FindTransactionEndInFile(*sections, /*up=*/false, kLite);
  ASSERT_TRUE(down.has_value());
  // Section 1's option belongs to its up block only, so its down block still counts; "rollback" is
  // found there before the "end" of section 2.
  EXPECT_EQ(down->section, 1u);
  EXPECT_EQ(down->end.word, "rollback");
}

}  // namespace
}  // namespace tarnix
