// The migration linter: reads migration files the way the engine runs them
// and reports the statements that cannot apply, that block a production
// table while they run, or that break the application running beside them.
//
// It needs no database and changes nothing. For each section it knows
// whether the block runs in a transaction (transaction:false), whether a
// lock timeout bounds its waits (TARNIX_DDL_LOCK_TIMEOUT, the section's
// lock_timeout:DURATION, or a SET lock_timeout in the block), and which
// tables, columns and indexes the migrations before it created: work on an
// object created by the same migration, or by a migration that is still
// pending, touches no production data and is harmless.
//
// The caller owns the sources; the findings are plain values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::lint {

enum class Level {
  kNote,     // worth knowing, changes nothing about the exit status
  kWarning,  // blocks a table or rewrites it, or breaks a running application
  kError,    // the migration cannot apply as written
};

// "note", "warning", "error".
std::string_view LevelName(Level level);

enum class Dialect { kPostgres, kSqlite };

// One rule: its id, level and what the documentation says of it.
struct Rule {
  std::string_view id;  // as written in findings and in "-- tarnix:allow ID"
  Level level;
  bool postgres;  // applies to PostgreSQL migrations
  bool sqlite;    // applies to SQLite migrations
  std::string_view blocks;  // what it blocks or breaks
  std::string_view fix;     // the safe form, one line
};

// Every rule, in the order the documentation lists them.
std::span<const Rule> Rules();
// The rule with that id, or nullptr.
const Rule* FindRule(std::string_view id);

// One migration file to lint, in the order the engine applies them.
struct Source {
  std::string name;  // shown in findings: a path or the set's folder and file name
  std::string text;
  // True iff the migration is not yet applied anywhere (a file named on
  // the command line): tables it creates are as new as the ones created by
  // the migration being linted. False for the migrations of the set, which
  // production may have applied long ago.
  bool pending = false;
  // Set when the file could not be read: the reason, reported as an error.
  std::string readError = {};
};

struct Options {
  Dialect dialect = Dialect::kPostgres;
  // TARNIX_DDL_LOCK_TIMEOUT is set to a duration other than zero.
  bool lockTimeout = false;
  // Report only the rules of level error (the build's check).
  bool errorsOnly = false;
};

struct Finding {
  std::string rule;
  Level level = Level::kWarning;
  std::string file;
  size_t offset = 0;  // byte offset into the file's text
  int line = 1;       // 1-based
  int column = 1;     // 1-based, in characters
  std::string lineText;  // the line the finding points into, without its line feed
  std::string message;
  std::string fix;
};

// The findings of every source, file by file in the order given and in
// text order within a file. A source that cannot be read, parsed or
// tokenized gives one error finding (rule "parse") and adds nothing to what
// later sources know.
std::vector<Finding> LintSources(std::span<const Source> sources, const Options& options);

// "FILE:LINE:COL: LEVEL: MESSAGE [RULE]", the line with a caret under the
// column, and "  fix: FIX"; every line ends in a line feed.
std::string FormatText(const Finding& finding);
// One JSON object on one line, with a line feed: file, line, column, rule,
// level, message, fix.
std::string FormatJson(const Finding& finding);

}  // namespace tarnix::lint
