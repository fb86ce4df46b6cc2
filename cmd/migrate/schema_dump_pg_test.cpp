#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/migrate/schema_dump.h"
#include "pkg/base/fs.h"
#include "testing/testing.h"

namespace tarnix::cli {
namespace {

using ::testing::StartsWith;
using testutil::TempDir;
using testutil::TempPgDatabase;

TEST(DumpPostgresSchema, TypesDefaultsIndexesAndForeignKeys) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase db(server, "dump");
  testutil::PgExec(server, db.name(), R"SQL(
    CREATE TABLE orgs (
      id integer PRIMARY KEY,
      code char(2) NOT NULL,
      name varchar(255) NOT NULL DEFAULT 'x'::character varying,
      note varchar,
      price numeric(10,2),
      ratio numeric,
      created timestamptz DEFAULT now(),
      day date, at time, att timetz, ts timestamp,
      big bigint, small smallint, flag boolean, body text,
      d double precision, r real, u uuid, j json, jb jsonb, b bytea,
      tags text[]
    );
    CREATE TABLE members (
      id integer PRIMARY KEY,
      org_id integer NOT NULL REFERENCES orgs (id) ON DELETE CASCADE
    );
    CREATE INDEX idx_members_org ON members (org_id);
  )SQL");

  base::Result<std::string> got = dumpCatalogue(db.Url());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got,
            "CREATE TABLE \"members\" (\n"
            "    \"id\" integer NOT NULL,\n"
            "    \"org_id\" integer NOT NULL\n"
            ");\n\n"
            "CREATE TABLE \"orgs\" (\n"
            "    \"id\" integer NOT NULL,\n"
            "    \"code\" character NOT NULL,\n"
            "    \"name\" varchar(255) NOT NULL DEFAULT 'x'::character varying,\n"
            "    \"note\" varchar,\n"
            "    \"price\" numeric(10,2),\n"
            "    \"ratio\" numeric,\n"
            "    \"created\" timestamptz DEFAULT now(),\n"
            "    \"day\" date,\n"
            "    \"at\" time,\n"
            "    \"att\" timetz,\n"
            "    \"ts\" timestamp,\n"
            "    \"big\" bigint,\n"
            "    \"small\" smallint,\n"
            "    \"flag\" boolean,\n"
            "    \"body\" text,\n"
            "    \"d\" double precision,\n"
            "    \"r\" real,\n"
            "    \"u\" uuid,\n"
            "    \"j\" json,\n"
            "    \"jb\" jsonb,\n"
            "    \"b\" bytea,\n"
            "    \"tags\" ARRAY\n"
            ");\n\n"
            "CREATE INDEX idx_members_org ON public.members USING btree (org_id);\n"
            "CREATE UNIQUE INDEX members_pkey ON public.members USING btree (id);\n"
            "CREATE UNIQUE INDEX orgs_pkey ON public.orgs USING btree (id);\n"
            "ALTER TABLE \"members\" ADD CONSTRAINT \"members_org_id_fkey\" FOREIGN KEY "
            "(\"org_id\") REFERENCES \"orgs\" (\"id\");\n");
}

TEST(DumpPostgresSchema, SameNamedConstraintsAndMultiColumnKeys) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase db(server, "dumpfk");
  testutil::PgExec(server, db.name(), R"SQL(
    CREATE TABLE parent (a integer, b integer, x integer UNIQUE, PRIMARY KEY (a, b));
    CREATE TABLE child1 (p integer, q integer, r integer,
      CONSTRAINT fk_parent FOREIGN KEY (q, p) REFERENCES parent (a, b));
    CREATE TABLE child2 (r integer, CONSTRAINT fk_parent FOREIGN KEY (r) REFERENCES parent (x));
  )SQL");
  base::Result<std::string> got = dumpCatalogue(db.Url());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string fks = got->substr(got->find("ALTER TABLE"));
  EXPECT_EQ(fks,
            "ALTER TABLE \"child1\" ADD CONSTRAINT \"fk_parent\" FOREIGN KEY (\"q\", \"p\") "
            "REFERENCES \"parent\" (\"a\", \"b\");\n"
            "ALTER TABLE \"child2\" ADD CONSTRAINT \"fk_parent\" FOREIGN KEY (\"r\") "
            "REFERENCES \"parent\" (\"x\");\n");
}

TEST(DumpPostgresSchema, EmptyAndOtherSchemasGiveEmptyDump) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase db(server, "dumpempty");
  testutil::PgExec(server, db.name(),
                   "CREATE SCHEMA other; CREATE TABLE other.t (x integer PRIMARY KEY);");
  TempDir tmp;
  TARNIX_ASSERT_OK(dumpSchema(db.Url(), tmp.Join("schema.sql")));
  EXPECT_EQ(tmp.Read("schema.sql"), "");
}

TEST(DumpPostgresSchema, TableWithoutColumnsFails) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  TempPgDatabase db(server, "dumpnocols");
  testutil::PgExec(server, db.name(), "CREATE TABLE a (x integer); CREATE TABLE hollow ();");
  TempDir tmp;
  tmp.Write("schema.sql", "old\n");
  base::Status s = dumpSchema(db.Url(), tmp.Join("schema.sql"));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), StartsWith("failed to get create statement for table hollow: "));
  EXPECT_EQ(tmp.Read("schema.sql"), "old\n");
}

}  // namespace
}  // namespace tarnix::cli
