/*
 * Checks the linter from the outside, through LintSources, FormatText and FormatJson, without a
 * database. A typical case puts a snippet of SQL into the second of two migrations, lints it after
 * the fixed first one, and compares the ids of the findings in the order they come back. A
 * parameter table pairs a reported form with an accepted one for the individual rules. The single
 * tests after it cover what spans statements or files, how positions and echoed text are printed,
 * the allow comments and broken input. The sources go in engine order, because what the linter
 * knows of a table comes from the migrations before.
 */
#include "pkg/lint/lint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::lint {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The set every case builds on: an applied migration that created the
// tables users and orgs and an index on users.
const char* const kBase =
    "-- migrate:up\n"
    "CREATE TABLE orgs (id bigint PRIMARY KEY);\n"
    "CREATE TABLE users (id bigint PRIMARY KEY, email text, name text, org_id bigint);\n"
    "CREATE INDEX users_email_idx ON users (email);\n"
    "-- migrate:down\n"
    "DROP TABLE users;\n"
    "DROP TABLE orgs;\n";

std::string migration(const std::string& up, const std::string& upOptions = "") {
  return "-- migrate:up" + upOptions + "\n" + up + "\n-- migrate:down\nSELECT 1;\n";
}

// Lints the SQL as a migration that follows kBase, so users and orgs count as tables production
// already has. The result holds the findings of both files; an expected list therefore also
// requires that kBase itself adds nothing to it, in either dialect used. The lock timeout is on by
// default to keep the lock-timeout note out of tests about other rules.
std::vector<Finding> lint(const std::string& up, Dialect dialect = Dialect::kPostgres,
                          const std::string& upOptions = "", bool lockTimeout = true) {
  // Both sources leave pending at false. If the base were pending, its tables would count as new
  // and work on them would go unreported.
  std::vector<Source> sources{{"001_base.sql", kBase}, {"002_change.sql", migration(up, upOptions)}};
  return LintSources(sources, Options{.dialect = dialect, .lockTimeout = lockTimeout});
}

// Reduces findings to their rule ids, keeping order and duplicates, so a comparison with
// ElementsAre checks the number of findings as well as their kind. Notes are dropped unless asked
// for, which means an empty result rules out warnings and errors but not notes.
std::vector<std::string> rules(const std::vector<Finding>& findings, bool withNotes = false) {
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    if (withNotes || f.level != Level::kNote) out.push_back(f.rule);
  }
  return out;
}

// One row of the rule table. Both forms are linted in the same dialect, and the two option strings
// let them differ in the marker line alone: VACUUM users is reported with no options and accepted
// with transaction:false.
struct RuleCase {
  const char* rule;
  Dialect dialect;
  const char* unsafeSql;
  const char* safeSql;
  // The marker options of each form: a CONCURRENTLY needs transaction:false.
  const char* unsafeOptions = "";
  // Goes into migration() unchanged, so it needs the leading space too. Rows that leave it out run
  // their safe form inside the block's default transaction.
  const char* safeOptions = "";
};

// Holds no state; it exists to hand one RuleCase to the test body for each row.
class RuleTable : public ::testing::TestWithParam<RuleCase> {};

// Each rule fires once on its unsafe form, and the safe form its fix line
// describes lints clean of errors and warnings.
TEST_P(RuleTable, UnsafeFormIsReportedAndSafeFormIsClean) {
  const RuleCase& c = GetParam();
  // Exactly one finding above note level may come back. A CREATE INDEX CONCURRENTLY inside a
  // transaction must give concurrently-in-transaction and not index-without-concurrently as well,
  // so a rule that starts to overlap another fails here.
  EXPECT_THAT(rules(lint(c.unsafeSql, c.dialect, c.unsafeOptions)), ElementsAre(c.rule))
      << c.unsafeSql;
  // An accepted form has to satisfy the other rules too, not just the one named in the row.
  EXPECT_THAT(rules(lint(c.safeSql, c.dialect, c.safeOptions)), IsEmpty()) << c.safeSql;
}

// Short forms that keep the table rows and the later calls readable.
constexpr Dialect kPg = Dialect::kPostgres;
constexpr Dialect kLite = Dialect::kSqlite;

// Several rows depend on what the linter remembers. Changing email to text is accepted because
// kBase already declares it as text, while name to varchar(50) is reported and to plain varchar is
// not. Dropping nick passes when the same migration added it. Validating a constraint passes in a
// block without a transaction, but not in the transaction that added it. The END closing the
// trigger body must not be read as transaction control. New rows belong at the end if the
// generated test names are to stay stable, since these contain the row's index.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleTable,
    ::testing::Values(
        RuleCase{"concurrently-in-transaction", kPg,
                 "CREATE INDEX CONCURRENTLY users_name_idx ON users (name);",
                 "CREATE INDEX CONCURRENTLY users_name_idx ON users (name);", "",
                 " transaction:false"},
        RuleCase{"concurrently-in-transaction", kPg, "DROP INDEX CONCURRENTLY users_email_idx;",
                 "DROP INDEX CONCURRENTLY users_email_idx;", "", " transaction:false"},
        // A BEGIN of the block's own opens a transaction again.
        RuleCase{"concurrently-in-transaction", kPg,
                 "BEGIN;\nREINDEX INDEX CONCURRENTLY users_email_idx;\nCOMMIT;",
                 "REINDEX INDEX CONCURRENTLY users_email_idx;", " transaction:false",
                 " transaction:false"},
        RuleCase{"concurrently-in-transaction", kPg,
                 "ALTER TABLE users DETACH PARTITION users_2020 CONCURRENTLY;",
                 "ALTER TABLE users DETACH PARTITION users_2020 CONCURRENTLY;", "",
                 " transaction:false"},
        RuleCase{"outside-transaction-only", kPg, "VACUUM users;", "VACUUM users;", "",
                 " transaction:false"},
        RuleCase{"outside-transaction-only", kLite, "VACUUM;", "VACUUM;", "",
                 " transaction:false"},
        RuleCase{"transaction-control", kPg, "UPDATE orgs SET id = id;\nCOMMIT;",
                 "SAVEPOINT s;\nUPDATE orgs SET id = id;\nROLLBACK TO SAVEPOINT s;"},
        RuleCase{"transaction-control", kLite, "INSERT INTO orgs VALUES (1);\nEND;",
                 "INSERT INTO orgs VALUES (1);"},
        RuleCase{"sqlite-alter-table", kLite, "ALTER TABLE users ALTER COLUMN name SET NOT NULL;",
                 "CREATE TABLE users_new (id integer PRIMARY KEY, email text, name text NOT NULL, "
                 "org_id integer);\n"
                 "INSERT INTO users_new SELECT id, email, coalesce(name, ''), org_id FROM users;\n"
                 "DROP TABLE users;\nALTER TABLE users_new RENAME TO users;"},
        RuleCase{"sqlite-alter-table", kLite,
                 "ALTER TABLE users ADD COLUMN created text NOT NULL;",
                 "ALTER TABLE users ADD COLUMN created text NOT NULL DEFAULT '';"},
        RuleCase{"sqlite-alter-table", kLite,
                 "ALTER TABLE users ADD COLUMN seen text DEFAULT CURRENT_TIMESTAMP;",
                 "ALTER TABLE users ADD COLUMN seen text;"},
        RuleCase{"sqlite-alter-table", kLite, "ALTER TABLE users ADD COLUMN code text UNIQUE;",
                 "ALTER TABLE users ADD COLUMN code text;\n"
                 "CREATE UNIQUE INDEX users_code_idx ON users (code);"},
        RuleCase{"sqlite-alter-table", kLite, "ALTER TABLE users ADD CONSTRAINT c CHECK (id > 0);",
                 "CREATE TRIGGER users_id BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'id') "
                 "WHERE NEW.id <= 0; END;"},
        RuleCase{"index-without-concurrently", kPg, "CREATE INDEX users_name_idx ON users (name);",
                 "CREATE INDEX CONCURRENTLY users_name_idx ON users (name);", "",
                 " transaction:false"},
        RuleCase{"index-without-concurrently", kPg, "DROP INDEX users_email_idx;",
                 "DROP INDEX CONCURRENTLY IF EXISTS users_email_idx;", "", " transaction:false"},
        RuleCase{"index-without-concurrently", kPg, "REINDEX TABLE users;",
                 "REINDEX TABLE CONCURRENTLY users;", "", " transaction:false"},
        RuleCase{"volatile-default", kPg,
                 "ALTER TABLE users ADD COLUMN token uuid DEFAULT gen_random_uuid();",
                 "ALTER TABLE users ADD COLUMN created timestamptz DEFAULT now();"},
        RuleCase{"volatile-default", kPg, "ALTER TABLE users ADD COLUMN seq bigserial;",
                 "ALTER TABLE users ADD COLUMN seq bigint;"},
        RuleCase{"volatile-default", kPg,
                 "ALTER TABLE users ADD COLUMN n int GENERATED ALWAYS AS IDENTITY;",
                 "ALTER TABLE users ADD COLUMN n int DEFAULT 0 NOT NULL;"},
        RuleCase{"column-type-rewrite", kPg, "ALTER TABLE users ALTER COLUMN id TYPE int;",
                 "ALTER TABLE users ALTER COLUMN email TYPE text;"},
        RuleCase{"column-type-rewrite", kPg,
                 "ALTER TABLE users ALTER name SET DATA TYPE varchar(50);",
                 "ALTER TABLE users ALTER name SET DATA TYPE varchar;"},
        RuleCase{"set-not-null", kPg, "ALTER TABLE users ALTER COLUMN name SET NOT NULL;",
                 "ALTER TABLE users ADD CONSTRAINT users_name_nn CHECK (name IS NOT NULL) NOT "
                 "VALID;\n"
                 "ALTER TABLE users VALIDATE CONSTRAINT users_name_nn;\n"
                 "ALTER TABLE users ALTER COLUMN name SET NOT NULL;", "",
                 " transaction:false"},
        RuleCase{"constraint-not-valid", kPg,
                 "ALTER TABLE users ADD CONSTRAINT users_org_fk FOREIGN KEY (org_id) REFERENCES "
                 "orgs (id);",
                 "ALTER TABLE users ADD CONSTRAINT users_org_fk FOREIGN KEY (org_id) REFERENCES "
                 "orgs (id) NOT VALID;"},
        RuleCase{"constraint-not-valid", kPg,
                 "ALTER TABLE users ADD CONSTRAINT users_id_pos CHECK (id > 0);",
                 "ALTER TABLE users ADD CONSTRAINT users_id_pos CHECK (id > 0) NOT VALID;\n"
                 "ALTER TABLE users VALIDATE CONSTRAINT users_id_pos;", "",
                 " transaction:false"},
        // Validated in the transaction that added it, under the ADD's lock.
        RuleCase{"constraint-not-valid", kPg,
                 "ALTER TABLE users ADD CONSTRAINT users_org_fk FOREIGN KEY (org_id) REFERENCES "
                 "orgs (id) NOT VALID;\n"
                 "ALTER TABLE users VALIDATE CONSTRAINT users_org_fk;",
                 "ALTER TABLE users VALIDATE CONSTRAINT users_org_fk;"},
        RuleCase{"constraint-not-valid", kPg,
                 "ALTER TABLE users ADD COLUMN team_id bigint REFERENCES orgs (id);",
                 "ALTER TABLE users ADD COLUMN team_id bigint;"},
        RuleCase{"unique-without-index", kPg,
                 "ALTER TABLE users ADD CONSTRAINT users_email_key UNIQUE (email);",
                 "ALTER TABLE users ADD CONSTRAINT users_email_key UNIQUE USING INDEX "
                 "users_email_idx;"},
        RuleCase{"unique-without-index", kPg, "ALTER TABLE orgs ADD PRIMARY KEY (id);",
                 "ALTER TABLE orgs ADD CONSTRAINT orgs_pkey PRIMARY KEY USING INDEX orgs_id_idx;"},
        RuleCase{"drop-column", kPg, "ALTER TABLE users DROP COLUMN name;",
                 "ALTER TABLE users ADD COLUMN nick text;\nALTER TABLE users DROP COLUMN nick;"},
        RuleCase{"drop-column", kLite, "ALTER TABLE users DROP COLUMN name;",
                 "ALTER TABLE users ADD COLUMN nick text;"},
        RuleCase{"drop-table", kPg, "DROP TABLE IF EXISTS users;",
                 "CREATE TABLE scratch (id int);\nDROP TABLE scratch;"},
        RuleCase{"rename-column", kPg, "ALTER TABLE users RENAME COLUMN name TO full_name;",
                 "ALTER TABLE users ADD COLUMN full_name text;"},
        RuleCase{"rename-table", kLite, "ALTER TABLE users RENAME TO people;",
                 "CREATE VIEW people AS SELECT * FROM users;"},
        RuleCase{"vacuum-full", kPg, "VACUUM FULL users;", "VACUUM users;", " transaction:false",
                 " transaction:false"},
        RuleCase{"vacuum-full", kPg, "VACUUM (FULL, ANALYZE) users;", "VACUUM (ANALYZE) users;",
                 " transaction:false", " transaction:false"},
        RuleCase{"cluster", kPg, "CLUSTER users USING users_email_idx;", "ANALYZE users;"},
        RuleCase{"lock-table", kPg, "LOCK TABLE users IN ACCESS EXCLUSIVE MODE;",
                 "CREATE TABLE audit (id int);\nLOCK TABLE audit;"},
        RuleCase{"mixed-data-and-ddl", kPg,
                 "ALTER TABLE users ADD COLUMN nick text;\nUPDATE users SET nick = name;",
                 "ALTER TABLE users ADD COLUMN nick text;"},
        RuleCase{"allow", kPg,
                 "-- tarnix:allow drop-colum we meant it\nALTER TABLE users ADD COLUMN x text;",
                 "-- tarnix:allow drop-column the application stopped reading it in 2.3\n"
                 "ALTER TABLE users DROP COLUMN name;"}),
    [](const ::testing::TestParamInfo<RuleCase>& info) {
      // GoogleTest requires unique names within a suite, and rule ids repeat between rows, so the
      // zero-based index is appended. The first row becomes concurrently_in_transaction_0.
      std::string name = std::string(info.param.rule) + "_" + std::to_string(info.index);
      // Parameter names may hold letters, digits and underscores; the dashes of the rule ids would
      // be refused.
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// The SQLite rebuild of a table (new table, copy, drop, rename into place)
// is the safe form, not a dropped table; nor is a rename out of the way.
TEST(Lint, TableRebuildIsNoDropOrRename) {
  // The rename comes first and the CREATE that takes the name users again comes later, so the
  // verdict on the rename depends on statements after it. The same rename without a new users
  // table is reported as rename-table in the table above. The opposite order, building users_new
  // and renaming it into place, is covered by a sqlite-alter-table row.
  EXPECT_THAT(rules(lint("ALTER TABLE users RENAME TO users_old;\n"
                         "CREATE TABLE users (id integer PRIMARY KEY, email text);\n"
                         "INSERT INTO users SELECT id, email FROM users_old;\n"
                         "DROP TABLE users_old;",
                         kLite)),
              IsEmpty());
}

// An index on a table created by the same migration or by a pending one
// blocks nobody; one created by an applied migration does.
TEST(Lint, TablesOfTheSameOrAPendingMigrationAreNew) {
  const std::string create = migration("CREATE TABLE posts (id int, author bigint);");
  const std::string index = migration("CREATE INDEX posts_author_idx ON posts (author);");
  // Varies the flag of the migration that creates posts and nothing else; the one that builds the
  // index is pending in both runs. This shows that the age of the table decides, not that of the
  // statement working on it.
  auto run = [&](bool pending) {
    // The creating file must stand before the indexing one, as the linter learns of posts from
    // earlier sources.
    std::vector<Source> sources{{"001_base.sql", kBase},
                                {"002_posts.sql", create, pending},
                                {"003_index.sql", index, true}};
    return rules(LintSources(sources, Options{.lockTimeout = true}));
  };
  EXPECT_THAT(run(true), IsEmpty());
  EXPECT_THAT(run(false), ElementsAre("index-without-concurrently"));
  // Here the table and its index share one block, so posts is new although the file itself is not
  // marked pending.
  EXPECT_THAT(rules(lint("CREATE TABLE posts (id int);\nCREATE INDEX ON posts (id);")), IsEmpty());
}

// A down block undoes its own up: dropping what the up created is its job.
TEST(Lint, DownBlockDropsWhatItsUpCreated) {
  // The bio column belongs to users, a table from an applied migration, so the table's age alone
  // would not excuse dropping it. What counts is that the up block of the same file added the
  // column.
  std::vector<Source> sources{
      {"001_base.sql", kBase},
      {"002_posts.sql",
       "-- migrate:up\nCREATE TABLE posts (id int);\nALTER TABLE users ADD COLUMN bio text;\n"
       "-- migrate:down\nALTER TABLE users DROP COLUMN bio;\nDROP TABLE posts;\n"}};
  EXPECT_THAT(rules(LintSources(sources, Options{.lockTimeout = true})), IsEmpty());
}

// The drop is the second action of an ALTER on an indented line, with a two-byte character ahead
// of it. That separates the start of the statement from the start of the clause, and byte offsets
// from character columns.
TEST(Lint, FindingPointsAtTheStatementWithACaret) {
  std::vector<Finding> found =
      lint("SELECT 1;\n  ALTER TABLE users ADD COLUMN é text, DROP COLUMN name;");
  // Stops the test when the count is wrong, since the next line would index past the end of an
  // empty vector.
  ASSERT_EQ(found.size(), 1u);
  const Finding& f = found[0];
  EXPECT_EQ(f.file, "002_change.sql");
  EXPECT_EQ(f.line, 3);
  // DROP follows 39 characters: two spaces, 18 for "ALTER TABLE users ", 11 for "ADD COLUMN ",
  // then é, a space, "text," and a space. Counted in bytes the result would be 41.
  EXPECT_EQ(f.column, 40);  // in characters: the é is one
  // The echoed line gets an indent of two on top of its own two spaces, and the caret line gets
  // the same indent, so 41 spaces stand before the caret.
  EXPECT_EQ(FormatText(f),
            "002_change.sql:3:40: warning: dropping users.name breaks the running application "
            "that still reads or writes it [drop-column]\n"
            "    ALTER TABLE users ADD COLUMN é text, DROP COLUMN name;\n"
            "                                         ^\n"
            "  fix: stop using the column in the application first, deploy, then drop it in a "
            "later migration\n");
  // Pins the order of the keys as well as their values. The echoed line and the byte offset are
  // not part of the object.
  EXPECT_EQ(FormatJson(f),
            "{\"file\":\"002_change.sql\",\"line\":3,\"column\":40,\"rule\":\"drop-column\","
            "\"level\":\"warning\",\"message\":\"dropping users.name breaks the running "
            "application that still reads or writes it\",\"fix\":\"stop using the column in the "
            "application first, deploy, then drop it in a later migration\"}\n");
}

// The echoed line of a binary or hostile file cannot drive the terminal:
// control bytes, C1 characters and bytes that start no UTF-8 sequence are
// escaped, tabs and valid characters kept, and the caret still sits under
// the clause, past the escapes' width. JSON escapes on its own.
TEST(Lint, EchoedLineEscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string before;  // text on the line ahead of the statement
    std::string echoed;  // how it is shown
  };
  const Case cases[] = {
      {"/*\x1b[2J*/ ", "/*\\x1b[2J*/ "},
      {"/*\xff\xfe*/ ", "/*\\xff\\xfe*/ "},
      {"/*\xc3*/ ", "/*\\xc3*/ "},  // a lead byte with no continuation
      {"/*\xc2\x85\x07*/ ", "/*\\u0085\\x07*/ "},
      {"/*\t\xc3\xa9\x7f*/\t", "/*\t\xc3\xa9\\x7f*/\t"},
  };
  for (const Case& c : cases) {
    std::vector<Finding> found =
        lint("SELECT 1;\n" + c.before + "ALTER TABLE users DROP COLUMN name;");
    ASSERT_EQ(found.size(), 1u) << c.echoed;
    // The finding points at DROP.
    const std::string ahead = c.echoed + "ALTER TABLE users ";
    // Builds the expected padding from the escaped text, not from the raw bytes. An escape such as
    // \x1b takes four columns, so the first case needs 12 spaces for its prefix and 18 for "ALTER
    // TABLE users ".
    std::string caret;
    for (const char ch : ahead) {
      // Skips UTF-8 continuation bytes, so é, two bytes long, adds one space.
      if ((static_cast<unsigned char>(ch) & 0xC0) == 0x80) continue;
      // A tab is copied as a tab, which keeps the caret aligned whatever tab width the terminal
      // uses.
      caret += ch == '\t' ? '\t' : ' ';
    }
    const std::string text = FormatText(found[0]);
    // Searching for both lines as one string ties the caret to the echoed text directly above it;
    // the message and the fix around them are left to the previous test.
    EXPECT_NE(text.find("\n  " + ahead + "DROP COLUMN name;\n  " + caret + "^\n"),
              std::string::npos)
        << text;
    const std::string json = FormatJson(found[0]);
    EXPECT_EQ(json.find('\x1b'), std::string::npos) << json;
    EXPECT_EQ(json.find('\xff'), std::string::npos) << json;
  }
}

// One allow takes one finding of its rule on the statement below it, and
// nothing elsewhere.
TEST(Lint, AllowSuppressesOneFindingOfTheStatementBelow) {
  // Two columns are dropped in one statement, so one of the two findings has to survive.
  EXPECT_THAT(rules(lint("-- tarnix:allow drop-column both are unused since 2.3\n"
                         "ALTER TABLE users DROP COLUMN name, DROP COLUMN email;")),
              ElementsAre("drop-column"));
  // The statement below the comment is the SELECT, so the ALTER after it stays reported. The
  // unused allow gives no warning of its own.
  EXPECT_THAT(rules(lint("-- tarnix:allow drop-column unused\n"
                         "SELECT 1;\n"
                         "ALTER TABLE users DROP COLUMN name;")),
              ElementsAre("drop-column"));
  // An allow without a reason is itself reported. The drop is not reported beside it, so the
  // author sees one problem and not two.
  EXPECT_THAT(rules(lint("-- tarnix:allow drop-column\nALTER TABLE users DROP COLUMN name;")),
              ElementsAre("allow"));
}

TEST(Lint, EmptyDownIsReportedUnlessAllowed) {
  // Takes the down block with its marker, because the tests differ in what follows that marker.
  auto run = [](const std::string& down) {
    std::vector<Source> sources{{"001.sql", "-- migrate:up\nCREATE TABLE t (id int);\n" + down}};
    return LintSources(sources, Options{.lockTimeout = true});
  };
  std::vector<Finding> found = run("-- migrate:down\n\n");
  ASSERT_THAT(rules(found), ElementsAre("empty-down"));
  EXPECT_EQ(found[0].line, 3);
  // No statement follows this allow; it has to take effect for the block it stands in.
  EXPECT_THAT(rules(run("-- migrate:down\n-- tarnix:allow empty-down the data cannot come back\n")),
              IsEmpty());
}

TEST(Lint, LockTimeoutNoteUnlessOneIsSet) {
  // Adding a nullable column without a default breaks no other rule, so the lists below show the
  // lock-timeout note alone. They pass true to rules() because notes are otherwise filtered out.
  const std::string alter = "ALTER TABLE users ADD COLUMN bio text;";
  EXPECT_THAT(rules(lint(alter, kPg, "", false), true), ElementsAre("lock-timeout"));
  EXPECT_THAT(rules(lint(alter, kPg, "", true), true), IsEmpty());
  EXPECT_THAT(rules(lint(alter, kPg, " lock_timeout:5s", false), true), IsEmpty());
  EXPECT_THAT(rules(lint("SET lock_timeout = '3s';\n" + alter, kPg, "", false), true), IsEmpty());
  // Zero switches the timeout off in PostgreSQL, so it is accepted as a value but does not count
  // as a bound.
  EXPECT_THAT(rules(lint(alter, kPg, " lock_timeout:0", false), true), ElementsAre("lock-timeout"));
  // A value the run would refuse is an error of the file.
  std::vector<Finding> bad = lint(alter, kPg, " lock_timeout:5", true);
  // The marker value is checked even though a global timeout is set, and the file yields the parse
  // error alone.
  ASSERT_THAT(rules(bad), ElementsAre("parse"));
  EXPECT_EQ(bad[0].message,
            "invalid lock_timeout \"5\" on the marker line: write a duration with a unit, such as "
            "5s or 1m");
}

TEST(Lint, UnreadableUnparsableAndUnterminatedFilesAreErrors) {
  // Three ways to fail, one per file: a read error handed in by the caller, a statement ahead of
  // the up marker, and a string that is not closed. Getting three findings back shows that a
  // broken file does not end the run.
  std::vector<Source> sources{{"a.sql", "", false, "Permission denied"},
                              {"b.sql", "CREATE TABLE t (id int);\n-- migrate:up\n-- migrate:down\n"},
                              {"c.sql", migration("SELECT 'unclosed;")}};
  std::vector<Finding> found = LintSources(sources, Options{});
  ASSERT_THAT(rules(found), ElementsAre("parse", "parse", "parse"));
  EXPECT_EQ(found[0].message, "cannot read the file: Permission denied");
  EXPECT_EQ(found[1].message,
            "the migration does not parse: tarnix does not support statements preceding the "
            "'-- migrate:up' block");
  EXPECT_EQ(found[2].line, 2);
  EXPECT_EQ(found[2].column, 8);
}

// Statements inside function bodies and strings are not the migration's.
TEST(Lint, BodiesAndStringsAreNotStatements) {
  // The body and the comment text contain semicolons, BEGIN, END, COMMIT and DROP TABLE. Splitting
  // on those semicolons or matching words inside the quotes would give drop-table and
  // transaction-control findings.
  EXPECT_THAT(rules(lint("CREATE FUNCTION f() RETURNS void LANGUAGE plpgsql AS $$\n"
                         "BEGIN\n  DROP TABLE users;\nEND $$;\n"
                         "COMMENT ON TABLE users IS 'DROP TABLE users; COMMIT;';")),
              IsEmpty());
}

TEST(Lint, ErrorsOnlyKeepsTheBuildsRules) {
  // The index statement cannot run in the block's transaction, which is an error, while dropping t
  // is a warning. As rules() filters notes but keeps warnings, the missing drop-table shows that
  // errorsOnly removed it.
  std::vector<Source> sources{
      {"001.sql", migration("CREATE INDEX CONCURRENTLY i ON t (a);\nDROP TABLE t;")}};
  EXPECT_THAT(rules(LintSources(sources, Options{.errorsOnly = true})),
              ElementsAre("concurrently-in-transaction"));
}

}  // namespace
}  // namespace tarnix::lint
