// The linter over real projects' migration histories (../shared/corpora
// beside the source tree): it must read every one of them without failing,
// and every finding must point at a statement of the file it names. The
// counts per rule are printed, and written into docs/lint.md with
// TARNIX_UPDATE_LINT_DOC=1.
//
// The histories come in three layouts, each turned here into this tool's
// migration files: files already in its format; a folder per migration
// holding up.sql and down.sql (and a metadata.toml that can turn the
// transaction off); and VERSION_NAME[.DIALECT][.autocommit].up.sql files,
// where a file without a dialect serves every dialect and autocommit means
// no transaction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/sql_tokenizer.h"
#include "pkg/lint/lint.h"

namespace tarnix::lint {
namespace {

namespace fs = std::filesystem;

std::string corporaDir() {
  return std::string(TARNIX_SOURCE_TREE) + "/../shared/corpora/histories";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Corpus {
  std::string name;
  Dialect dialect;
  std::vector<Source> sources;
};

std::string migration(const std::string& up, const std::string& down, bool transaction) {
  const std::string options = transaction ? "" : " transaction:false";
  std::string text = "-- migrate:up" + options + "\n" + up;
  if (!text.ends_with("\n")) text += "\n";
  return text + "-- migrate:down" + options + "\n" + down;
}

// Files already in this tool's format, in name order.
std::vector<Source> converted(const fs::path& dir) {
  std::vector<Source> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".sql") {
      out.push_back({fs::relative(e.path(), corporaDir()).string(), readFile(e.path())});
    }
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

// A folder per migration with up.sql and down.sql.
std::vector<Source> folders(const fs::path& dir) {
  std::vector<Source> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_directory() || !fs::exists(e.path() / "up.sql")) continue;
    const bool transaction =
        readFile(e.path() / "metadata.toml").find("run_in_transaction = false") ==
        std::string::npos;
    out.push_back({fs::relative(e.path(), corporaDir()).string(),
                   migration(readFile(e.path() / "up.sql"), readFile(e.path() / "down.sql"),
                             transaction)});
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

// VERSION_NAME[.DIALECT][.autocommit].{up,down}.sql: the files for
// one of the names of `dialect`, and those for every dialect where it has
// none of its own. Each
// is named after its folder and VERSION_NAME.
std::vector<Source> dialectFiles(const fs::path& dir, const std::vector<std::string>& dialect) {
  struct Pair {
    std::string up, down;
    bool hasUp = false, ownUp = false, ownDown = false;
    bool transaction = true;
  };
  std::map<std::string, Pair> pairs;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    const bool up = name.ends_with(".up.sql");
    if (!up && !name.ends_with(".down.sql")) continue;
    std::string key = name.substr(0, name.size() - (up ? 7 : 9));
    bool transaction = true;
    if (key.ends_with(".autocommit")) {
      key.resize(key.size() - 11);
      transaction = false;
    }
    const size_t dot = key.find('.');
    const bool own = dot != std::string::npos;
    if (own) {
      if (std::find(dialect.begin(), dialect.end(), key.substr(dot + 1)) == dialect.end()) continue;
      key.resize(dot);
    }
    Pair& p = pairs[key];
    bool& ownSlot = up ? p.ownUp : p.ownDown;
    if (ownSlot && !own) continue;
    ownSlot = own;
    p.transaction = p.transaction && transaction;
    (up ? p.up : p.down) = readFile(e.path());
    p.hasUp = p.hasUp || up;
  }
  std::vector<Source> out;
  const std::string folder = fs::relative(dir, corporaDir()).string();
  for (auto& [key, p] : pairs) {
    if (p.hasUp) out.push_back({folder + "/" + key, migration(p.up, p.down, p.transaction)});
  }
  return out;
}

std::vector<Corpus> corpora() {
  const fs::path root = corporaDir();
  constexpr Dialect kPg = Dialect::kPostgres, kLite = Dialect::kSqlite;
  return {
      {"cratesio", kPg, folders(root / "cratesio/migrations")},
      {"lemmy", kPg, folders(root / "lemmy/migrations")},
      {"kratos/pg", kPg, dialectFiles(root / "kratos/sql", {"postgres"})},
      {"kratos/sqlite", kLite, dialectFiles(root / "kratos/sql", {"sqlite3", "sqlite"})},
      {"hatchet/pg", kPg, converted(root / "hatchet/pg")},
      {"harness/pg", kPg, converted(root / "harness/pg")},
      {"harness/sqlite", kLite, converted(root / "harness/sqlite")},
      {"plume/pg", kPg, converted(root / "plume/pg")},
      {"plume/sqlite", kLite, converted(root / "plume/sqlite")},
      {"river/pg", kPg, converted(root / "river/pg")},
      {"river/sqlite", kLite, converted(root / "river/sqlite")},
  };
}

// The table of docs/lint.md between its markers: one row per rule, one
// column per corpus.
std::string countsTable(const std::vector<Corpus>& all,
                        const std::vector<std::map<std::string, int>>& counts) {
  std::string out = "| rule |";
  for (const Corpus& c : all) out += " " + c.name + " |";
  out += "\n|---|";
  for (size_t i = 0; i < all.size(); ++i) out += "---:|";
  out += "\n| migrations |";
  for (const Corpus& c : all) out += " " + std::to_string(c.sources.size()) + " |";
  out += "\n";
  for (const Rule& r : Rules()) {
    out += "| `" + std::string(r.id) + "` |";
    for (const auto& m : counts) {
      auto it = m.find(std::string(r.id));
      out += " " + std::to_string(it == m.end() ? 0 : it->second) + " |";
    }
    out += "\n";
  }
  return out;
}

TEST(LintCorpora, EveryHistoryLintsAndEveryFindingPointsAtAStatement) {
  if (!fs::exists(corporaDir())) GTEST_SKIP() << "no corpora at " << corporaDir();
  const std::vector<Corpus> all = corpora();
  std::vector<std::map<std::string, int>> counts;
  for (const Corpus& corpus : all) {
    SCOPED_TRACE(corpus.name);
    ASSERT_FALSE(corpus.sources.empty());
    const std::vector<Finding> findings =
        LintSources(corpus.sources, Options{.dialect = corpus.dialect});
    std::map<std::string, const Source*> byName;
    for (const Source& s : corpus.sources) byName[s.name] = &s;
    std::map<std::string, std::vector<base::SqlToken>> tokens;
    std::map<std::string, int>& count = counts.emplace_back();
    for (const Finding& f : findings) {
      ++count[f.rule];
      auto source = byName.find(f.file);
      ASSERT_NE(source, byName.end()) << f.file;
      const std::string& text = source->second->text;
      ASSERT_LT(f.offset, text.size()) << FormatText(f);
      EXPECT_EQ(base::LocateSqlOffset(text, f.offset).line, f.line) << FormatText(f);
      // The finding's offset starts a token: code for a statement's
      // finding, the marker comment for an empty down block, the comment
      // itself for a malformed allow.
      auto& fileTokens = tokens[f.file];
      if (fileTokens.empty()) {
        fileTokens = base::TokenizeSql(text, corpus.dialect == Dialect::kPostgres
                                                 ? base::SqlDialect::kPostgres
                                                 : base::SqlDialect::kSqlite);
      }
      auto token = std::find_if(fileTokens.begin(), fileTokens.end(),
                                [&](const base::SqlToken& t) { return t.begin == f.offset; });
      ASSERT_NE(token, fileTokens.end()) << FormatText(f);
      const bool onComment = f.rule == "empty-down" || f.rule == "allow";
      EXPECT_EQ(token->kind == base::SqlTokenKind::kLineComment, onComment) << FormatText(f);
      if (!onComment) EXPECT_FALSE(token->IsBlank()) << FormatText(f);
    }
  }
  const std::string table = countsTable(all, counts);
  std::cout << table;
  if (const char* update = std::getenv("TARNIX_UPDATE_LINT_DOC"); update && *update == '1') {
    const std::string path = std::string(TARNIX_SOURCE_TREE) + "/docs/lint.md";
    std::string doc = readFile(path);
    const std::string begin = "<!-- lint:counts:begin -->\n", end = "<!-- lint:counts:end -->";
    const size_t b = doc.find(begin), e = doc.find(end);
    ASSERT_TRUE(b != std::string::npos && e != std::string::npos) << path << " lacks the markers";
    doc.replace(b + begin.size(), e - b - begin.size(), table);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << doc;
  }
}

// The README, the manual page and docs/lint.md each describe every rule.
TEST(LintDocs, EveryRuleIsDocumented) {
  const std::string tree = TARNIX_SOURCE_TREE;
  const std::string readme = readFile(tree + "/README.md");
  const std::string guide = readFile(tree + "/docs/lint.md");
  const std::string manual = readFile(tree + "/docs/migrate.1");
  for (const Rule& r : Rules()) {
    const std::string id(r.id);
    std::string roff;
    for (char c : id) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_THAT(readme, ::testing::HasSubstr("| `" + id + "` |")) << "README.md";
    EXPECT_THAT(guide, ::testing::HasSubstr("### `" + id + "`")) << "docs/lint.md";
    EXPECT_THAT(manual, ::testing::HasSubstr(".BR " + roff + " ")) << "docs/migrate.1";
  }
}

}  // namespace
}  // namespace tarnix::lint
