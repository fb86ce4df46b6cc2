/*
 * Exercises the SQLite handle on real database files through the public Handle and Tx calls. A
 * test usually opens a handle through the fixture, changes data with Exec, reads it back as text
 * lines with Dump, and inspects failures as SqliteError code, message and offset. Handles opened
 * on one path share the file but not the connection, which is how the locking, adoption and
 * session tests set two of them against each other. A connection exists only after the first
 * statement or Ping, so several tests run a statement just to obtain one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"

namespace tarnix::sqldb {
namespace {

using dbutil::Params;
using ::testing::ElementsAre;
using ::testing::Optional;

// Googletest builds a fresh fixture for each test, so a test starts with its own directory and no
// database file.
class SqliteTest : public ::testing::Test {
 protected:
  // Two calls in one test give two independent handles on the same file. The file is not touched
  // until a handle is first used.
  std::unique_ptr<Handle> Open(SqliteOptions options = {}) {
    return OpenSqlite(dir_.Join("test.db"), options);
  }
  // Every row of `query` as "a|b|NULL" lines.
  std::vector<std::string> Dump(Handle& db, std::string_view query) {
    std::vector<std::string> lines;
    auto rows = db.Query(query);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns lines. The early return below then keeps a failed result from being
    // dereferenced.
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    if (!rows) return lines;
    while (rows->Next()) {
      std::string line;
      for (size_t i = 0; i < rows->ColumnCount(); ++i) {
        auto v = rows->Nullable(i);
        if (i > 0) line += "|";
        // Two layers are unwrapped: whether the read succeeded, then whether the value is NULL.
        // Both failures print as NULL, so a stored text 'NULL' would look the same.
        line += v && *v ? **v : "NULL";
      }
      lines.push_back(line);
    }
    return lines;
  }

  // Handles are locals of the test bodies, so they close before this member is destroyed.
  testutil::TempDir dir_;
};

// The ids 1, 2, 3 prove the order, since SQLite hands them out as rows arrive. The doubled
// semicolon makes an empty statement, for which prepare yields no statement object and RunText
// moves on.
TEST_F(SqliteTest, ExecRunsEveryStatementInOrder) {
  auto db = Open();
  TARNIX_ASSERT_OK(
      db->Exec("create table t (id integer primary key, name text);\n"
               "-- a comment between statements\n"
               "insert into t (name) values ('a');;\n"
               "insert into t (name) values ('b'), (null);\n"));
  EXPECT_THAT(Dump(*db, "select id, name from t order by id"), ElementsAre("1|a", "2|b", "3|NULL"));
  TARNIX_EXPECT_OK(db->Exec("  -- only a comment\n  "));
}

// sqlite3 reads a statement text up to its first NUL: a text holding one is
// refused whole, so nothing after the NUL is silently skipped. A text value
// bound as a parameter keeps its NUL, as sqlite3 is told its length.
TEST_F(SqliteTest, TextsHoldingNulAreRefusedWhole) {
  auto db = Open();
  using namespace std::string_literals;
  // The s suffix matters: it takes the length from the literal, while a plain C string would end
  // at the NUL and hide the case. The first statement is 23 characters long, hence offset 23
  // below.
  auto r = db->Exec("create table a (x int);\0create table b (x int);"s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: statement text holds a NUL byte at offset 23");
  // Zero schema entries show that even the complete statement before the NUL did not run, because
  // the check precedes the first prepare.
  EXPECT_THAT(Dump(*db, "select count(*) from sqlite_schema"), ElementsAre("0"));
  EXPECT_FALSE(db->Query("select 1;\0"s));

  TARNIX_ASSERT_OK(db->Exec("create table t (v text)"));
  TARNIX_ASSERT_OK(db->Exec("insert into t values (?)", Params{"a\0b"s}));
  // The cast to blob makes length count bytes; on text, SQLite's length stops at the first NUL and
  // would give 1 instead of 3.
  EXPECT_THAT(Dump(*db, "select length(cast(v as blob)) from t"), ElementsAre("3"));

  auto cut = OpenSqlite(dir_.Join("x.db") + "\0.other"s)->Ping();
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Message(), ::testing::HasSubstr("database file name holds a NUL byte"));
  // The name is checked before sqlite3_open_v2, which would otherwise read it as the shorter x.db
  // and create that file.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("x.db")));
}

TEST_F(SqliteTest, ParametersBindByPosition) {
  auto db = Open();
  TARNIX_ASSERT_OK(db->Exec("create table t (a, b, c)"));
  TARNIX_ASSERT_OK(db->Exec("insert into t values (?, ?, ?)",
                            Params{std::string("x"), std::int64_t{42}, nullptr}));
  // "$N" means argument N wherever it stands, also out of order and repeated.
  TARNIX_ASSERT_OK(db->Exec("insert into t values ($2, $1, $2)",
                            Params{std::string("one"), std::string("two")}));
  // In the second insert SQLite numbers $2 as parameter 1 and $1 as parameter 2. Bind goes by the
  // name instead, so parameter 1 takes args[1], "two", and parameter 2 takes args[0], "one",
  // giving two|one|two.
  EXPECT_THAT(Dump(*db, "select a, b, c from t order by rowid"),
              ElementsAre("x|42|NULL", "two|one|two"));
  // Column b has no declared type and so converts nothing; "integer" therefore shows that the
  // value was bound as an integer and not as text.
  auto typed = db->QueryRow("select typeof(b) from t where a = $1", Params{std::string("x")});
  EXPECT_THAT(typed.Text(), Optional(std::string("integer")));
  // Binding stops at the first parameter without an argument, so the message says 2 although the
  // statement has three parameters.
  EXPECT_THAT(db->Exec("insert into t values (?, ?, ?)", Params{std::string("only one")}),
              testutil::HasErrText("sql: expected at least 2 arguments, got 1"));
}

TEST_F(SqliteTest, ExecReportsRowsAffectedAndLastInsertId) {
  auto db = Open();
  TARNIX_ASSERT_OK(db->Exec("create table t (id integer primary key, v int)"));
  auto r = db->Exec("insert into t (v) values (1), (2), (3)");
  TARNIX_ASSERT_OK(r);
  EXPECT_EQ(r->rowsAffected, 3);
  EXPECT_EQ(r->lastInsertId, 3);
  // Rows 2 and 3 match, so the count must be 2; a 3 here would be left over from the insert.
  r = db->Exec("update t set v = 0 where v >= ?", Params{std::int64_t{2}});
  TARNIX_ASSERT_OK(r);
  EXPECT_EQ(r->rowsAffected, 2);
}

TEST_F(SqliteTest, QueryGivesColumnsNullsAndBooleans) {
  auto db = Open();
  auto rows = db->Query("select 1 as yes, 0 as no, null as absent, 'text' as word");
  TARNIX_ASSERT_OK(rows);
  EXPECT_THAT(rows->Columns(), ElementsAre("yes", "no", "absent", "word"));
  ASSERT_TRUE(rows->Next());
  EXPECT_THAT(rows->Bool(0), Optional(true));
  EXPECT_THAT(rows->Bool(1), Optional(false));
  // The outer Optional is the successful read and the empty inner one is the NULL. Text on the
  // same column must fail instead, having no way to express NULL.
  EXPECT_THAT(rows->Nullable(2), Optional(std::optional<std::string>()));
  EXPECT_THAT(rows->Text(2), testutil::HasErrText("sql: converting NULL to string is unsupported"));
  EXPECT_THAT(rows->Bool(3),
              testutil::HasErrText("sql: converting \"text\" to bool: invalid syntax"));
  // Four columns have indexes 0 to 3, so 4 is the first one out of range.
  EXPECT_THAT(rows->Text(4), testutil::HasErrText("sql: column index 4 out of range [0,4)"));
  EXPECT_FALSE(rows->Next());
}

// A failure names the byte offset of the offending token, or of the failing
// statement when the library names no token, counted in the whole text.
TEST_F(SqliteTest, ErrorsCarryTheOffsetInTheWholeText) {
  auto db = Open();
  TARNIX_ASSERT_OK(db->Exec("create table u (v int unique); insert into u values (1);"));

  const std::string syntax = "create table a (x);\n  selec 1;\ncreate table b (y);";
  auto r = db->Exec(syntax);
  ASSERT_FALSE(r);
  const auto* e = base::As<SqliteError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->Code(), SQLITE_ERROR);
  EXPECT_EQ(e->Message(), "near \"selec\": syntax error");
  // The second prepare starts at byte 19, right after the first semicolon, and SQLite reports the
  // token 3 bytes further on; the sum, 22, is where "selec" stands in the whole text.
  EXPECT_EQ(e->Offset(), static_cast<long>(syntax.find("selec")));
  // Statements before the failure ran; the ones after it did not.
  EXPECT_THAT(Dump(*db, "select name from sqlite_master where name in ('a', 'b')"),
              ElementsAre("a"));

  const std::string constraint = "insert into u values (2);\n  insert into u values (1);";
  r = db->Exec(constraint);
  ASSERT_FALSE(r);
  // Taken again because r now holds a different error.
  e = base::As<SqliteError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->Code(), SQLITE_CONSTRAINT_UNIQUE);
  // A constraint fails while stepping, where no token is to blame, so the offset is that of the
  // statement. The previous one ends at byte 25, and skipping the newline and two spaces gives 28.
  EXPECT_EQ(e->Offset(), static_cast<long>(constraint.rfind("insert")));

  r = db->Exec("select * from missing_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no such table: missing_table");
}

TEST_F(SqliteTest, TransactionsCommitAndRollBack) {
  auto db = Open();
  TARNIX_ASSERT_OK(db->Exec("create table t (v text)"));
  {
    auto tx = db->Begin();
    TARNIX_ASSERT_OK(tx);
    TARNIX_ASSERT_OK((*tx)->Exec("insert into t values ('committed')"));
    TARNIX_ASSERT_OK((*tx)->Commit());
    // The Tx must refuse this itself: the connection is still open, and the insert would otherwise
    // run outside any transaction and be kept.
    EXPECT_THAT((*tx)->Exec("insert into t values ('late')"),
                testutil::HasErrText("sql: transaction has already been committed or rolled back"));
    EXPECT_FALSE((*tx)->Rollback());
  }
  {
    auto tx = db->Begin();
    TARNIX_ASSERT_OK(tx);
    TARNIX_ASSERT_OK((*tx)->Exec("insert into t values ('rolled back')"));
    TARNIX_ASSERT_OK((*tx)->Rollback());
  }
  {
    // This transaction is neither committed nor rolled back; leaving the block destroys the Tx,
    // whose destructor rolls back.
    auto tx = db->BeginImmediate();
    TARNIX_ASSERT_OK(tx);
    TARNIX_ASSERT_OK((*tx)->Exec("insert into t values ('dropped unfinished')"));
    // The handle shares the transaction's connection and sees its work.
    EXPECT_THAT(Dump(*db, "select count(*) from t"), ElementsAre("2"));
  }
  EXPECT_THAT(Dump(*db, "select v from t"), ElementsAre("committed"));
  // Nothing is left open: a new transaction starts.
  auto tx = db->Begin();
  // SQLite refuses a BEGIN inside a transaction, so this would fail if one of the blocks above had
  // left its own open.
  TARNIX_EXPECT_OK(tx);
}

TEST_F(SqliteTest, OpensLazily) {
  const std::string missing = dir_.Join("missing.db");
  // Without createIfMissing the open flags lack SQLITE_OPEN_CREATE, so a missing file becomes an
  // error at first use, not here.
  auto db = OpenSqlite(missing, {.createIfMissing = false});
  EXPECT_FALSE(std::filesystem::exists(missing));
  auto ping = db->Ping();
  ASSERT_FALSE(ping);
  const auto* e = base::As<SqliteError>(ping.error());
  ASSERT_NE(e, nullptr) << ping.error().Message();
  EXPECT_EQ(e->Code(), SQLITE_CANTOPEN);
  EXPECT_EQ(e->Message(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(missing));

  auto created = OpenSqlite(missing);
  EXPECT_FALSE(std::filesystem::exists(missing));
  TARNIX_ASSERT_OK(created->Exec("create table t (v)"));
  EXPECT_TRUE(std::filesystem::exists(missing));
}

// A handle that has not opened its file yet takes over another's connection
// to it, which then ends; any other pair is left as it was, both usable.
TEST_F(SqliteTest, AdoptingAnotherHandlesConnection) {
  const std::string path = dir_.Join("test.db");
  {
    // This handle is never used before the adoption, which requires that it has no connection of
    // its own.
    auto into = OpenSqlite(path, {.createIfMissing = false});
    auto from = OpenSqlite(path);
    TARNIX_ASSERT_OK(from->Exec("create table t (v); insert into t values (1)"));
    ASSERT_TRUE(AdoptSqliteConnection(*into, *from));
    EXPECT_THAT(Dump(*into, "select v from t"), ElementsAre("1"));
    EXPECT_THAT(from->Exec("select 1"), testutil::HasErrText("sql: database is closed"));
  }
  // Each refusal: what is done to the pair first, and which file `from` is on.
  struct Case {
    std::string name;
    std::function<void(Handle& into, Handle& from)> prepare;
    std::string fromFile = "test.db";
  };
  // Running a statement is what opens the connection. "if not exists" is needed because the cases
  // reuse test.db, where the table already stands.
  const auto connect = [](Handle& db) {
    TARNIX_ASSERT_OK(db.Exec("create table if not exists t (v)"));
  };
  for (const Case& c : std::vector<Case>{
           {"into has a connection",
            [&](Handle&into, Handle&from) {
              connect(into);
              connect(from);
            }},
           {"into is closed",
            [&](Handle&into, Handle&from) {
              into.Close();
              connect(from);
            }},
           {"from has no connection", [](Handle&, Handle&) {}},
           {"from is in a transaction",
            [&](Handle&, Handle&from) {
              connect(from);
              TARNIX_ASSERT_OK(from.Exec("begin; insert into t values (2)"));
            }},
           {"another file", [&](Handle&, Handle&from) { connect(from); }, "other.db"},
       }) {
    SCOPED_TRACE(c.name);
    auto into = OpenSqlite(path, {.createIfMissing = false});
    auto from = OpenSqlite(dir_.Join(c.fromFile));
    c.prepare(*into, *from);
    // Recorded after prepare, since only one case leaves a transaction open and the check below
    // must hold for the others too.
    const bool fromInTransaction = from->InTransaction();
    EXPECT_FALSE(AdoptSqliteConnection(*into, *from));
    // Nothing moved: `from` keeps its transaction, and both still reach their files.
    EXPECT_EQ(from->InTransaction(), fromInTransaction);
    TARNIX_EXPECT_OK(from->Query("select count(*) from t"));
    // A closed handle refuses every query, so that case is left out. In the transaction case this
    // read still works, as an uncommitted insert does not yet shut out readers.
    if (c.name != "into is closed") TARNIX_EXPECT_OK(into->Query("select count(*) from t"));
  }
}

TEST_F(SqliteTest, ReadOnlyRefusesWrites) {
  // The temporary handle creates the file and closes at the end of this line. A read-only open
  // never creates one, so this has to come first.
  TARNIX_ASSERT_OK(Open()->Exec("create table t (v)"));
  auto db = Open({.readOnly = true});
  TARNIX_ASSERT_OK(db->Query("select * from t"));
  auto r = db->Exec("insert into t values (1)");
  ASSERT_FALSE(r);
  const auto* e = base::As<SqliteError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  // Extended result codes are switched on, and their low byte is the primary code; masking accepts
  // any read-only variant.
  EXPECT_EQ(e->Code() & 0xff, SQLITE_READONLY);
}

TEST_F(SqliteTest, CloseIsIdempotentAndEndsTheHandle) {
  auto db = Open();
  TARNIX_ASSERT_OK(db->Exec("create table t (v)"));
  auto tx = db->Begin();
  TARNIX_ASSERT_OK(tx);
  db->Close();
  db->Close();
  EXPECT_THAT(db->Exec("select 1"), testutil::HasErrText("sql: database is closed"));
  // The Tx shares the connection object and was never finished, so it reports the closed database
  // and not a finished transaction.
  EXPECT_THAT((*tx)->Exec("select 1"), testutil::HasErrText("sql: database is closed"));
}

TEST_F(SqliteTest, BusyTimeoutWaitsForTheWriteLock) {
  auto first = Open();
  TARNIX_ASSERT_OK(first->Exec("create table t (v)"));
  // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would take none until the
  // first write.
  auto lock = first->BeginImmediate();
  TARNIX_ASSERT_OK(lock);

  auto impatient = Open({.busyTimeout = std::chrono::milliseconds(0)});
  auto r = impatient->Exec("insert into t values ('impatient')");
  ASSERT_FALSE(r);
  const auto* e = base::As<SqliteError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->Code() & 0xff, SQLITE_BUSY);

  auto patient = Open({.busyTimeout = std::chrono::milliseconds(10000)});
  auto start = std::chrono::steady_clock::now();
  // Only this thread uses the first connection while the main thread waits on the patient one.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE((*lock)->Commit().has_value());
  });
  auto waited = patient->Exec("insert into t values ('patient')");
  // Joined before the checks, because destroying a std::thread that is still joinable ends the
  // program.
  release.join();
  TARNIX_EXPECT_OK(waited);
  // The lock is held for about 300 ms; the bound of 250 leaves slack for timing while still
  // proving that the insert waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_THAT(Dump(*patient, "select v from t"), ElementsAre("patient"));
}

// A handle is one session: what its statements set stays for its next
// statements, a transaction a statement opens is the handle's own, and a new
// handle starts afresh, however the last one ended.
TEST_F(SqliteTest, AHandleIsOneSessionAndTheNextStartsAfresh) {
  {
    auto db = Open();
    TARNIX_ASSERT_OK(db->Exec("create table t (v); insert into t values (1)"));
    TARNIX_ASSERT_OK(db->Exec("pragma foreign_keys = on"));
    TARNIX_ASSERT_OK(db->Exec("create temp table scratch (v)"));
    EXPECT_THAT(Dump(*db, "pragma foreign_keys"), ElementsAre("1"));
    EXPECT_THAT(Dump(*db, "select count(*) from temp.sqlite_schema"), ElementsAre("1"));

    EXPECT_FALSE(db->InTransaction());
    TARNIX_ASSERT_OK(db->Exec("begin"));
    // The transaction was opened by plain SQL without a Tx; InTransaction sees it because it asks
    // SQLite for its autocommit state.
    EXPECT_TRUE(db->InTransaction());
    TARNIX_ASSERT_OK(db->Exec("insert into t values (2)"));
    TARNIX_ASSERT_OK(db->Exec("commit"));
    EXPECT_FALSE(db->InTransaction());
    TARNIX_ASSERT_OK(db->Exec("begin; insert into t values (3)"));
    EXPECT_TRUE(db->InTransaction());
  }  // closed with a transaction open: rolled back
  auto next = Open();
  EXPECT_FALSE(next->InTransaction());
  EXPECT_THAT(Dump(*next, "select v from t order by v"), ElementsAre("1", "2"));
  EXPECT_THAT(Dump(*next, "pragma foreign_keys"), ElementsAre("0"));
  EXPECT_THAT(Dump(*next, "select count(*) from temp.sqlite_schema"), ElementsAre("0"));
  EXPECT_THAT(Dump(*next, "select last_insert_rowid()"), ElementsAre("0"));
}

TEST_F(SqliteTest, StatementsOfALargeTextRunInOrder) {
  // Many statements in one text: each is prepared in place from one buffer.
  std::string text = "create table t (n integer);\n";
  for (int i = 0; i < 20000; ++i) text += "insert into t values (" + std::to_string(i) + ");\n";
  auto db = Open();
  // One transaction around the text spares a separate commit, with its disk writes, for each of
  // the 20000 inserts.
  auto tx = db->Begin();
  TARNIX_ASSERT_OK(tx);
  TARNIX_ASSERT_OK((*tx)->Exec(text));
  TARNIX_ASSERT_OK((*tx)->Commit());
  // The numbers 0 to 19999 add up to 20000 * 19999 / 2 = 199990000, so a skipped or repeated
  // insert would show in the count or the sum.
  EXPECT_THAT(Dump(*db, "select count(*), sum(n) from t"), ElementsAre("20000|199990000"));
}

}  // namespace
}  // namespace tarnix::sqldb
