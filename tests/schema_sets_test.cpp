// The two embedded migration sets: that the build put every .sql file of
// each folder into its set byte for byte, and that every file keeps the
// layout the engine and the two dialects expect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "pkg/base/fs.h"
#include "pkg/tarnix/parser.h"
#include "testing/testing.h"
#include "tests/schema_expectations.h"

namespace tarnix::schematest {
namespace {

struct SetCase {
  const char* label;
  std::shared_ptr<const base::ReadOnlyFS> (*set)();
  const char* folder;  // in the source tree
  Dialect dialect;
};

class MigrationSetTest : public ::testing::TestWithParam<SetCase> {};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_P(MigrationSetTest, HoldsExactlyTheFilesOfItsFolder) {
  const auto set = GetParam().set();
  ASSERT_NE(set, nullptr);
  auto entries = set->ReadDir(".");
  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    EXPECT_FALSE(e.isDir) << e.name;
    names.push_back(e.name);
  }
  EXPECT_EQ(names, MigrationFileNames());

  const std::string folder = std::string(TARNIX_SCHEMA_SOURCE_DIR) + "/" + GetParam().folder;
  auto onDisk = base::OsFS().ReadDir(folder);
  ASSERT_TRUE(onDisk.has_value()) << onDisk.error().Message();
  std::vector<std::string> sqlFiles;
  for (const auto& e : *onDisk)
    if (e.name.size() > 4 && e.name.ends_with(".sql")) sqlFiles.push_back(e.name);
  EXPECT_EQ(sqlFiles, names) << "the set is stale: rebuild";

  for (const auto& name : names) {
    auto embedded = set->ReadFile(name);
    ASSERT_TRUE(embedded.has_value()) << embedded.error().Message();
    auto source = base::ReadFile(folder + "/" + name);
    ASSERT_TRUE(source.has_value()) << source.error().Message();
    EXPECT_EQ(*embedded, *source) << name << " differs from its source file";
  }
  // The set is built once and shared.
  EXPECT_EQ(GetParam().set().get(), set.get());
}

// One section per file, markers without options, plain ASCII with line
// feeds, and the statement forms each dialect's rules call for.
TEST_P(MigrationSetTest, FilesKeepTheLayout) {
  const auto set = GetParam().set();
  const bool pg = GetParam().dialect == Dialect::kPg;
  for (const auto& name : MigrationFileNames()) {
    SCOPED_TRACE(name);
    auto text = set->ReadFile(name);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    for (unsigned char c : *text) {
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c);
    }
    ASSERT_TRUE(StartsWith(*text, "-- migrate:up\n"));
    ASSERT_TRUE(text->ends_with(";\n"));

    auto parsed = parseMigrationContents(*text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_TRUE((*parsed)[0].UpOptions->Transaction());
    EXPECT_TRUE((*parsed)[0].DownOptions->Transaction());
    EXPECT_TRUE(StartsWith((*parsed)[0].Down, "-- migrate:down\n"));

    int downMarkers = 0;
    bool inDown = false;
    for (const auto& line : Lines(*text)) {
      if (line == "-- migrate:down") ++downMarkers, inDown = true;
      if (StartsWith(line, "CREATE TABLE")) {
        EXPECT_TRUE(StartsWith(line, "CREATE TABLE IF NOT EXISTS ")) << line;
      }
      if (StartsWith(line, "CREATE INDEX") || StartsWith(line, "CREATE UNIQUE INDEX")) {
        EXPECT_EQ(line.find("IF NOT EXISTS") == std::string::npos, pg) << line;
      }
      if (StartsWith(line, "DROP ")) {
        EXPECT_TRUE(inDown) << line;
        EXPECT_NE(line.find(" IF EXISTS "), std::string::npos) << line;
        if (StartsWith(line, "DROP TABLE")) {
          EXPECT_EQ(line.ends_with(" CASCADE;"), pg) << line;
        }
        if (StartsWith(line, "DROP INDEX")) {
          EXPECT_FALSE(pg) << line;
        }
      }
      if (StartsWith(line, "ALTER TABLE") || StartsWith(line, "CREATE POLICY")) {
        EXPECT_TRUE(pg) << line;
      }
    }
    EXPECT_EQ(downMarkers, 1);
  }
}

// The statements of a block in order, comment lines left out, each with
// its white space folded to single spaces and without its ";". A CREATE
// TABLE is cut before its column list: the catalogue tests check the
// columns.
std::vector<std::string> Statements(const std::string& block) {
  std::string code;
  for (const auto& line : Lines(block)) {
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line.compare(first, 2, "--") == 0) continue;
    code += line + "\n";
  }
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && cur.back() == ' ') cur.pop_back();
    if (StartsWith(cur, "CREATE TABLE")) cur = cur.substr(0, cur.find(" ("));
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : code) {
    if (c == ';') {
      flush();
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (!cur.empty() && cur.back() != ' ') cur += ' ';
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

// The up and down statements of the migration `version` in dialect `d`, as
// Statements() renders them: each table and then its indexes, in schema
// order; in PostgreSQL's last migration row-level security and one policy
// per isolated table after them. The down block undoes it all, last first:
// policies, row-level security, then per table (in SQLite its indexes
// first) the table.
std::pair<std::vector<std::string>, std::vector<std::string>> ExpectedStatements(
    const std::string& version, Dialect d) {
  const bool pg = d == Dialect::kPg;
  std::vector<std::string> up, down;
  std::vector<const TableDef*> tables;
  for (const auto& t : Schema())
    if (t.migration == version) tables.push_back(&t);
  for (const TableDef* t : tables) {
    up.push_back(std::string("CREATE TABLE IF NOT EXISTS ") + t->name);
    for (const auto& i : t->indexes) {
      if (!In(i.only, d)) continue;
      up.push_back(std::string(i.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                   (pg ? "" : "IF NOT EXISTS ") + i.name + " ON " + t->name + " (" +
                   Join(i.columns) + ")");
    }
  }
  const auto& isolated = TenantIsolatedTables();
  const bool rls = pg && version == kSecurityVersion;
  if (rls) {
    for (const auto& t : isolated) up.push_back("ALTER TABLE " + t + " ENABLE ROW LEVEL SECURITY");
    for (const auto& t : isolated)
      up.push_back("CREATE POLICY " + t + "_tenant_isolation ON " + t +
                   " USING (tenant_id = current_setting('app.current_tenant_id')::UUID)");
    for (auto t = isolated.rbegin(); t != isolated.rend(); ++t)
      down.push_back("DROP POLICY IF EXISTS " + *t + "_tenant_isolation ON " + *t);
    for (auto t = isolated.rbegin(); t != isolated.rend(); ++t)
      down.push_back("ALTER TABLE " + *t + " DISABLE ROW LEVEL SECURITY");
  }
  for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
    if (!pg) {
      for (auto i = (*t)->indexes.rbegin(); i != (*t)->indexes.rend(); ++i)
        if (In(i->only, d)) down.push_back(std::string("DROP INDEX IF EXISTS ") + i->name);
    }
    down.push_back(std::string("DROP TABLE IF EXISTS ") + (*t)->name + (pg ? " CASCADE" : ""));
  }
  return {up, down};
}

// Every statement of both blocks, in order: what the catalogue cannot show
// (the order of the drops, tables and their indexes interleaved, the
// row-level security statements) is read from the text.
TEST_P(MigrationSetTest, StatementsInTheirOrder) {
  const auto set = GetParam().set();
  size_t tables = 0;
  for (const auto& name : MigrationFileNames()) {
    SCOPED_TRACE(name);
    auto text = set->ReadFile(name);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    auto parsed = parseMigrationContents(*text);
    ASSERT_TRUE(parsed.has_value() && parsed->size() == 1u);
    const auto [up, down] = ExpectedStatements(name.substr(0, 14), GetParam().dialect);
    EXPECT_EQ(Statements((*parsed)[0].Up), up);
    EXPECT_EQ(Statements((*parsed)[0].Down), down);
    for (const auto& s : up) tables += StartsWith(s, "CREATE TABLE");
  }
  EXPECT_EQ(tables, 15u);
}

INSTANTIATE_TEST_SUITE_P(Sets, MigrationSetTest,
                         ::testing::Values(SetCase{"pg", db::MigrationsPG, "db/pg/migrations",
                                                   Dialect::kPg},
                                           SetCase{"sqlite", db::MigrationsSqlite,
                                                   "db/sqlite/migrations", Dialect::kSqlite}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarnix::schematest
