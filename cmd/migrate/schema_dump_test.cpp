#include "cmd/migrate/schema_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/fs.h"
#include "pkg/sqldb/sqldb.h"
#include "testing/testing.h"

namespace tarnix::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::HasErrText;
using testutil::TempDir;

void sqliteExec(const std::string& path, const std::string& sql) {
  std::unique_ptr<sqldb::Handle> db = sqldb::OpenSqlite(path);
  TARNIX_ASSERT_OK(db->Exec(sql));
  db->Close();
}

TEST(DumpSQLiteSchema, TablesThenIndexesWithExactSeparators) {
  TempDir tmp;
  const std::string path = tmp.Join("app.db");
  sqliteExec(path,
             "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE);\n"
             "CREATE TABLE audit (id INTEGER, user_id INTEGER REFERENCES users(id));\n"
             "CREATE TABLE SqliteNotes (x TEXT);\n"
             "CREATE INDEX idx_z_audit_user ON audit (user_id);\n"
             "CREATE UNIQUE INDEX idx_a_users_email ON users (email);\n"
             "INSERT INTO users (email) VALUES ('a@example.com');\n");
  base::Result<std::string> got = dumpCatalogue("sqlite3:" + path);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // sqlite_sequence and the table that LIKE 'sqlite_%' also matches are left
  // out, as is the automatic index behind UNIQUE, which has no stored text.
  EXPECT_EQ(*got,
            "CREATE TABLE audit (id INTEGER, user_id INTEGER REFERENCES users(id));\n\n"
            "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE);\n\n"
            "CREATE UNIQUE INDEX idx_a_users_email ON users (email);\n"
            "CREATE INDEX idx_z_audit_user ON audit (user_id);\n");
}

TEST(DumpSQLiteSchema, UrlPrefixes) {
  TempDir tmp;
  const std::string path = tmp.Join("p.db");
  sqliteExec(path, "CREATE TABLE t (x)");
  for (const std::string& url : {"sqlite3:" + path, "sqlite:" + path, "sqlite://" + path}) {
    base::Result<std::string> got = dumpCatalogue(url);
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error().Message();
    EXPECT_EQ(*got, "CREATE TABLE t (x);\n\n") << url;
  }
}

TEST(DumpSchema, WritesFileOnlyAfterWholeDump) {
  TempDir tmp;
  const std::string db = tmp.Join("app.db");
  sqliteExec(db, "CREATE TABLE t (x); CREATE INDEX i ON t (x);");

  tmp.Write("schema.sql", "an old dump that is longer than the new one, replaced entirely\n");
  TARNIX_ASSERT_OK(dumpSchema("sqlite3:" + db, tmp.Join("schema.sql")));
  EXPECT_EQ(tmp.Read("schema.sql"), "CREATE TABLE t (x);\n\nCREATE INDEX i ON t (x);\n");

  // A missing database file is not created, and the old dump stays.
  base::Status s = dumpSchema("sqlite3:" + tmp.Join("missing.db"), tmp.Join("schema.sql"));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), StartsWith("failed to query tables: "));
  EXPECT_FALSE(base::PathExists(tmp.Join("missing.db")));
  EXPECT_EQ(tmp.Read("schema.sql"), "CREATE TABLE t (x);\n\nCREATE INDEX i ON t (x);\n");
}

TEST(DumpSchema, EmptyDatabaseGivesEmptyFileWithMode644) {
  TempDir tmp;
  const std::string db = tmp.Join("empty.db");
  sqliteExec(db, "CREATE TABLE t (x); DROP TABLE t;");
  mode_t old = ::umask(022);
  base::Status s = dumpSchema("sqlite:" + db, tmp.Join("schema.sql"));
  ::umask(old);
  TARNIX_ASSERT_OK(s);
  EXPECT_EQ(tmp.Read("schema.sql"), "");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("schema.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DumpSchema, Errors) {
  TempDir tmp;
  const std::string db = tmp.Join("app.db");
  sqliteExec(db, "CREATE TABLE t (x)");

  EXPECT_THAT(dumpSchema("redshift://h/db", tmp.Join("s.sql")),
              HasErrText("unsupported driver for schema dump: redshift"));
  EXPECT_THAT(dumpSchema("MySQL://h/db", tmp.Join("s.sql")),
              HasErrText("unsupported driver for schema dump: mysql"));
  EXPECT_THAT(dumpSchema(db, tmp.Join("s.sql")),
              HasErrText("unsupported driver for schema dump: "));

  base::Status s = dumpSchema("postgres://h/db%zz", tmp.Join("s.sql"));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), StartsWith("invalid database URL: "));

  s = dumpSchema("sqlite3:" + db, tmp.Join("no/such/folder/s.sql"));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), StartsWith("failed to write schema file: "));
  EXPECT_NE(base::As<base::OsError>(s.error()), nullptr);
  EXPECT_FALSE(base::PathExists(tmp.Join("no")));
  EXPECT_FALSE(base::PathExists(tmp.Join("s.sql")));
}

TEST(DumpPostgresSchema, UnreachableServerFailsAtTableQueryWithoutPassword) {
  // Nothing listens on port 1; the password must not surface in the error.
  base::Result<std::string> got = dumpCatalogue(
      "postgresql://u:s3cretpw@127.0.0.1:1/db?sslmode=disable&connect_timeout=2");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("failed to query tables: "));
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("s3cretpw")));
}

}  // namespace
}  // namespace tarnix::cli
