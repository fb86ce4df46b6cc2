// The build's check of the migration files it embeds: every file is parsed
// with the parser that runs it later, so a file the parser refuses fails the
// build, naming FILE:LINE and the parser's message, instead of failing in
// production when the migration is applied. It also warns about what parses
// but is almost surely a mistake: a down block with nothing to run (a
// rollback would report success and undo nothing) and a version that one
// dialect's set has and the other's lacks. Two files of one version in one
// set are refused: once the first records it, the second counts as applied
// without ever running. A block that runs in the
// migration's transaction and holds a statement that would end it (COMMIT,
// ROLLBACK, ...) is refused too: the run would refuse the file, so it is
// better refused here. So are the linter's other errors (a CONCURRENTLY
// inside the migration's transaction, an ALTER TABLE form SQLite lacks,
// ...): such a migration parses but can never apply. A set named "sqlite"
// is read and linted by SQLite's rules, any other by PostgreSQL's.
//
//   check_migrations [--stamp FILE] --set NAME FILE... [--set NAME FILE...]
//
// Writes "FILE:LINE: error: ..." and "FILE:LINE: warning: ..." lines to
// standard error. Exits 1 when any file is refused (the stamp is then not
// written, so the next build checks again), 2 on a usage error, else 0
// after touching the stamp file.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fs.h"
#include "pkg/base/sql_tokenizer.h"
#include "pkg/base/text.h"
#include "pkg/lint/lint.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/parser.h"
#include "pkg/tarnix/transaction_guard.h"

namespace tarnix {
namespace {

struct MigrationSet {
  std::string name;
  std::vector<std::string> files;
};

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// True iff `line` is a marker line for `word` ("migrate:up"): two hyphens,
// white space, the word, then white space or the end.
bool isMarker(std::string_view line, std::string_view word) {
  if (!line.starts_with("--")) return false;
  std::string_view rest = trimLeft(line.substr(2));
  if (!rest.starts_with(word)) return false;
  rest.remove_prefix(word.size());
  return rest.empty() || isSpace(rest.front());
}

bool isBlankOrComment(std::string_view line) {
  line = trimLeft(line);
  return line.empty() || line.starts_with("--");
}

// A comment line that mentions migrate: the likely typo of a marker
// ("-- migrate: up", "--migrate:UP").
bool looksLikeMarker(std::string_view line) {
  if (!line.starts_with("--")) return false;
  return base::AsciiLower(line).find("migrate") != std::string::npos;
}

// The 1-based line the parser's refusal `err` of `text` is about: the
// statement above the first up marker, the up marker of a section without a
// down marker, a second down marker, the NUL byte, or, for a file without
// any up marker, the first line that looks like a mistyped one (else 1).
int lineOfError(const base::Error& err, std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  auto firstLine = [&](auto pred) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (pred(lines[i])) return static_cast<int>(i + 1);
    }
    return 0;
  };
  if (base::Is(err, ErrParseNulByte)) {
    const int at = firstLine([](std::string_view l) { return l.find('\0') != l.npos; });
    return at > 0 ? at : 1;
  }
  const int firstUp = firstLine([](std::string_view l) { return isMarker(l, "migrate:up"); });
  if (base::Is(err, ErrParseUnexpectedStmt)) {
    const int at = firstLine([](std::string_view l) { return !isBlankOrComment(l); });
    return at > 0 ? at : 1;
  }
  if (firstUp == 0) {
    const int at = firstLine(looksLikeMarker);
    return at > 0 ? at : 1;
  }
  // Walk the sections: the first without a down marker, or the first down
  // marker that is the second of its section.
  int sectionUp = 0, downs = 0;
  for (size_t i = static_cast<size_t>(firstUp - 1); i <= lines.size(); ++i) {
    const bool end = i == lines.size();
    if (end || isMarker(lines[i], "migrate:up")) {
      if (sectionUp > 0 && downs == 0 && base::Is(err, ErrParseMissingDown)) return sectionUp;
      if (end) break;
      sectionUp = static_cast<int>(i + 1);
      downs = 0;
    } else if (isMarker(lines[i], "migrate:down")) {
      if (++downs == 2 && base::Is(err, ErrParseMissingUp)) return static_cast<int>(i + 1);
    }
  }
  return firstUp;
}

// True iff the block `block` holds nothing to run: only white space,
// comments and semicolons.
bool isEmptyBlock(std::string_view block, base::SqlDialect dialect) {
  for (const base::SqlStatementSpan& span : base::SplitSqlStatements(block, dialect)) {
    if (!span.Empty()) return false;
  }
  return true;
}

base::SqlDialect dialectOf(std::string_view setName) {
  return setName == "sqlite" ? base::SqlDialect::kSqlite : base::SqlDialect::kPostgres;
}

std::string fileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Checker {
 public:
  explicit Checker(std::ostream& err) : err_(err) {}

  // Checks every file of `sets`; returns true iff none was refused.
  bool Run(const std::vector<MigrationSet>& sets) {
    std::vector<std::map<std::string, std::string>> versions(sets.size());
    for (size_t s = 0; s < sets.size(); ++s) {
      std::vector<lint::Source> parsed;
      for (const std::string& path : sets[s].files) {
        if (std::optional<std::string> text = checkFile(path, dialectOf(sets[s].name))) {
          parsed.push_back({path, *text});
        }
        const std::optional<std::string> version = MigrationFileVersion(fileName(path));
        if (!version) {
          err_ << path << ":1: warning: the file name does not start with a version, so this "
               << "migration is never applied\n";
        } else if (auto [first, added] = versions[s].emplace(*version, path); !added) {
          // Both would be listed, and both taken for applied once the first
          // records the version: the second would never run.
          err_ << path << ":1: error: version " << *version << " is the version of "
               << first->second << " too; only one of the two would ever be applied: give "
               << "each migration a version of its own\n";
          ok_ = false;
        }
      }
      lintSet(sets[s].name, parsed);
    }
    for (size_t s = 0; s < sets.size(); ++s) {
      for (size_t o = 0; o < sets.size(); ++o) {
        if (o == s) continue;
        for (const auto& [version, path] : versions[s]) {
          if (versions[o].contains(version)) continue;
          err_ << path << ":1: warning: version " << version << " is in the " << sets[s].name
               << " migrations but not in the " << sets[o].name << " migrations";
          if (!sets[o].files.empty()) err_ << " (" << base::DirName(sets[o].files.front()) << ")";
          err_ << "\n";
        }
      }
    }
    return ok_;
  }

 private:
  // The linter's errors over the files of one set that parsed, in the
  // order they apply.
  void lintSet(const std::string& name, const std::vector<lint::Source>& files) {
    const lint::Options options{
        .dialect = name == "sqlite" ? lint::Dialect::kSqlite : lint::Dialect::kPostgres,
        .errorsOnly = true};
    for (const lint::Finding& f : lint::LintSources(files, options)) {
      // Reported by checkFile already, by the engine's own guard.
      if (f.rule == "transaction-control") continue;
      err_ << f.file << ":" << f.line << ":" << f.column << ": error: " << f.message << " ["
           << f.rule << "]\n  fix: " << f.fix << "\n";
      ok_ = false;
    }
  }

  // Checks one file; returns its text iff it was read and parses.
  std::optional<std::string> checkFile(const std::string& path, base::SqlDialect dialect) {
    base::Result<std::string> read = base::ReadFile(path);
    if (!read) {
      err_ << path << ":1: error: cannot read the file: " << read.error().Message() << "\n";
      ok_ = false;
      return std::nullopt;
    }
    const std::string& text = *read;
    auto parsed = parseMigrationContents(text);
    if (!parsed) {
      err_ << path << ":" << lineOfError(parsed.error(), text)
           << ": error: " << parsed.error().Message() << "\n";
      ok_ = false;
      return std::nullopt;
    }
    for (const ParsedMigration& section : *parsed) {
      for (bool up : {true, false}) {
        const std::string& block = up ? section.Up : section.Down;
        const ParsedMigrationOptions* options =
            (up ? section.UpOptions : section.DownOptions).get();
        if (options != nullptr && !options->Transaction()) continue;
        const std::optional<TransactionEnd> end = FindTransactionEnd(block, dialect);
        if (!end) continue;
        const int line = (up ? section.UpLine : section.DownLine) - 1 +
                         base::LocateSqlOffset(block, end->statement.code).line;
        err_ << path << ":" << line << ": error: the " << (up ? "up" : "down")
             << " block runs in the migration's transaction, and its " << end->Keyword()
             << " would end that transaction, so the file would be refused when it is run; a "
                "block that ends transactions of its own needs transaction:false\n";
        ok_ = false;
      }
      if (isEmptyBlock(section.Down, dialect)) {
        err_ << path << ":" << section.DownLine
             << ": warning: the down block is empty, so rolling this migration back would "
                "undo nothing\n";
      }
    }
    return text;
  }

  std::ostream& err_;
  bool ok_ = true;
};

int usage() {
  std::cerr << "usage: check_migrations [--stamp FILE] --set NAME FILE... [--set NAME FILE...]\n";
  return 2;
}

int Main(int argc, char** argv) {
  std::vector<MigrationSet> sets;
  std::string stamp;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stamp" || arg == "--set") {
      if (i + 1 >= argc) return usage();
      if (arg == "--stamp") {
        stamp = argv[++i];
      } else {
        sets.push_back({argv[++i], {}});
      }
    } else if (sets.empty()) {
      return usage();
    } else {
      sets.back().files.emplace_back(arg);
    }
  }
  if (sets.empty()) return usage();
  if (!Checker(std::cerr).Run(sets)) return 1;
  if (!stamp.empty() && !std::ofstream(stamp, std::ios::trunc)) {
    std::cerr << stamp << ": error: cannot write the stamp file\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) { return tarnix::Main(argc, argv); }
