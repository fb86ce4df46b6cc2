/*
 * Keeps two process-wide registries, one from URL scheme to driver constructor and one of dialects
 * by name, and answers the lookups made on them. Registration writes to both without locking, so
 * it has to finish before lookups start. A dialect lookup goes in two steps, scheme to name and
 * name to record, so several schemes share one record and one attached migration set. The rest is
 * the default commit step of a session, the version block of a dump, and the mapping of character
 * positions to lines and columns for error messages.
 */
#include "pkg/tarnix/driver.h"

#include <map>

#include "pkg/base/text.h"

namespace tarnix {
namespace {

// Filled by the drivers' Register() calls before any engine operation runs,
// read-only afterwards.
std::map<std::string, DriverFunc, std::less<>>& drivers() {
  // Allocated once and never freed, so the map outlives static destructors that might still use
  // it.
  static auto* registry = new std::map<std::string, DriverFunc, std::less<>>();
  return *registry;
}

struct Dialects {
  std::map<std::string, Dialect, std::less<>> byName;
  std::map<std::string, std::string, std::less<>> nameOfScheme;
  std::string fallback;  // the name of the dialect whose set serves the rest
};

// Filled like the drivers' registry, read-only afterwards.
Dialects& dialects() {
  static auto* registry = new Dialects();
  return *registry;
}

// The pointer leads into a map node, which later insertions do not move; registering the same name
// again changes the record in place.
const Dialect* dialectNamed(std::string_view name) {
  auto& byName = dialects().byName;
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : &it->second;
}

}  // namespace

base::Status Session::RecordAndCommit(sqldb::Tx& tx, const std::string* version, bool up,
                                      const HistoryRow* history) {
  // Each failure returns before Commit, so a version row is never committed without the history
  // row passed with it.
  if (version != nullptr) {
    TARNIX_RETURN_IF_ERROR(up ? InsertMigration(tx, *version) : DeleteMigration(tx, *version));
  }
  if (history != nullptr) TARNIX_RETURN_IF_ERROR(InsertHistory(tx, *history));
  return tx.Commit();
}

void RegisterDialect(Dialect dialect) {
  Dialects& registry = dialects();
  // Runs before the record is moved into its slot below, since it reads the schemes, driver and
  // name from it.
  for (const std::string& scheme : dialect.schemes) {
    RegisterDriver(dialect.driver, scheme);
    registry.nameOfScheme[scheme] = dialect.name;
  }
  Dialect& slot = registry.byName[dialect.name];
  // Taken out first, because the assignment below overwrites the whole slot. If nothing was
  // attached, the set that came with the new record stays.
  MigrationSet attached = std::move(slot.migrations);
  slot = std::move(dialect);
  if (attached.files) slot.migrations = std::move(attached);
}

void AttachMigrations(std::string_view name, MigrationSet set, bool fallback) {
  Dialects& registry = dialects();
  // Creates a bare record when the name is not registered yet, which lets attaching and
  // registering happen in either order. Until then no scheme leads to it.
  auto it = registry.byName.try_emplace(std::string(name)).first;
  it->second.name = name;
  it->second.migrations = std::move(set);
  if (fallback) registry.fallback = name;
}

base::Status RefuseSchemaFileOnDatabase(const Driver& driver, std::string_view schemaFile) {
  const std::string file = driver.DatabaseFile();
  if (file.empty() || !base::SameFile(schemaFile, file)) return {};
  return base::Errorf(
      "the schema file %s is the database file %s itself: the dump is not written there, as it "
      "would replace the database",
      base::EscapeControlBytes(schemaFile), base::EscapeControlBytes(file));
}

const Dialect* LookupDialect(std::string_view scheme) {
  auto& names = dialects().nameOfScheme;
  auto it = names.find(scheme);
  return it == names.end() ? nullptr : dialectNamed(it->second);
}

base::Status CheckDatabaseUrl(const base::Url& u) {
  const Dialect* dialect = LookupDialect(u.scheme);
  // An unknown scheme passes here; it is LookupDriver that reports it, with nullptr.
  if (dialect == nullptr || !dialect->checkUrl) return {};
  return dialect->checkUrl(u);
}

const Dialect* MigrationDialect(std::string_view scheme) {
  const Dialect* own = LookupDialect(scheme);
  // Tests only whether a files function is present; it is not called here.
  if (own != nullptr && own->migrations.files) return own;
  const Dialect* fallback = dialectNamed(dialects().fallback);
  return fallback != nullptr && fallback->migrations.files ? fallback : nullptr;
}

std::vector<const Dialect*> DialectsWithMigrations() {
  std::vector<const Dialect*> out;
  for (const auto& [name, dialect] : dialects().byName) {
    if (dialect.migrations.files) out.push_back(&dialect);
  }
  return out;
}

void RegisterDriver(DriverFunc f, std::string scheme) {
  drivers()[std::move(scheme)] = std::move(f);
}

const DriverFunc* LookupDriver(std::string_view scheme) {
  auto& registry = drivers();
  auto it = registry.find(scheme);
  return it == registry.end() ? nullptr : &it->second;
}

std::string migrationsBlock(std::string_view qualifiedName,
                            const std::vector<std::string>& literals) {
  std::string out = "\n--\n-- Tarnix schema migrations\n--\n\n";
  // An INSERT with no rows after VALUES would be invalid SQL, so only the heading is returned.
  if (literals.empty()) return out;
  out.append("INSERT INTO ").append(qualifiedName).append(" (version) VALUES\n    (");
  for (size_t i = 0; i < literals.size(); ++i) {
    // Closes the previous row and opens the next; the first parenthesis comes from the line before
    // the loop, the last from the one after it.
    if (i > 0) out.append("),\n    (");
    out.append(literals[i]);
  }
  out.append(");\n");
  return out;
}

QueryPosition LocateQueryPosition(std::string_view query, int position) {
  QueryPosition at;
  int count = 0;
  for (at.offset = 0; at.offset < query.size();
       at.offset += base::DecodeUtf8(query, at.offset).length) {
    if (++count >= position) return at;
    char c = query[at.offset];
    if (c == '\r') continue;  // a carriage return takes no column
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  at.offset = query.size();
  return at;
}

int CharacterCount(std::string_view text) {
  int count = 0;
  for (size_t i = 0; i < text.size(); i += base::DecodeUtf8(text, i).length) ++count;
  return count;
}

std::string QueryError::Message() const {
  if (position_ <= 0) return err_.Message();
  QueryPosition at = LocateQueryPosition(query_, position_);
  return base::Sprintf("line: %d, column: %d, position: %d: %s", at.line, at.column, position_,
                       err_.Message());
}

}  // namespace tarnix
