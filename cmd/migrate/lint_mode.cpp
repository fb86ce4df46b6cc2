#include "cmd/migrate/lint_mode.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/migrate/run.h"
#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/lint/lint.h"
#include "pkg/tarnix/driver.h"

namespace tarnix::cli {
namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rules a dialect's migrations are linted by.
lint::Dialect lintDialect(const Dialect& d) {
  return d.sql == base::SqlDialect::kSqlite ? lint::Dialect::kSqlite : lint::Dialect::kPostgres;
}

// The dialect a file on disk is written for: the one whose source folder
// holds it, or whose name is a folder of its path (".../sqlite/x.sql");
// else the one DATABASE_URL selects, and PostgreSQL's without it.
const Dialect* dialectOfFile(const std::string& path, const std::vector<const Dialect*>& all) {
  const std::string folder = base::DirName(path);
  for (const Dialect* d : all) {
    const std::string& source = d->migrations.sourceFolder;
    if (folder == source || folder.ends_with("/" + source)) return d;
  }
  for (const Dialect* d : all) {
    const std::string part = d->name + "/";
    for (size_t at = path.find(part); at != std::string::npos; at = path.find(part, at + 1)) {
      if (at == 0 || path[at - 1] == '/') return d;
    }
  }
  if (const char* url = std::getenv("DATABASE_URL"); url != nullptr && *url != '\0') {
    if (base::Result<base::Url> u = base::ParseUrl(url)) {
      if (const Dialect* d = MigrationDialect(u->scheme)) return d;
    }
  }
  for (const Dialect* d : all) {
    if (lintDialect(*d) == lint::Dialect::kPostgres) return d;
  }
  return all.empty() ? nullptr : all.front();
}

// The built-in set of `dialect` as sources, named after the folder the set
// is built from; those whose file name is in `skip` are left out.
std::vector<lint::Source> builtIn(const Dialect& dialect, const std::map<std::string, int>& skip) {
  std::shared_ptr<const base::ReadOnlyFS> set = dialect.migrations.files();
  const std::string& folder = dialect.migrations.sourceFolder;
  std::vector<lint::Source> sources;
  base::Result<std::vector<base::DirEntry>> entries = set->ReadDir(".");
  if (!entries) return sources;
  for (const base::DirEntry& e : *entries) {
    if (e.isDir || !e.name.ends_with(".sql") || skip.contains(e.name)) continue;
    lint::Source s;
    s.name = base::JoinPath(folder, e.name);
    if (base::Result<std::string> text = set->ReadFile(e.name)) {
      s.text = std::move(*text);
    } else {
      s.readError = text.error().Message();
    }
    sources.push_back(std::move(s));
  }
  return sources;
}

// The files named, a folder standing for its *.sql files in name order (a
// folder that cannot be listed stays, to be reported as unreadable).
std::vector<std::string> expandFolders(const std::vector<std::string>& named) {
  std::vector<std::string> paths;
  base::OsFS disk;
  for (const std::string& path : named) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      paths.push_back(path);
      continue;
    }
    base::Result<std::vector<base::DirEntry>> entries = disk.ReadDir(path);
    if (!entries) {
      paths.push_back(path);
      continue;
    }
    for (const base::DirEntry& e : *entries) {
      if (!e.isDir && e.name.ends_with(".sql")) paths.push_back(base::JoinPath(path, e.name));
    }
  }
  return paths;
}

}  // namespace

int LintMode(const Flags& flags, std::ostream& out) {
  base::Result<Settings> settings = ReadSettings();
  if (!settings) {
    logLine(settings.error().Message());
    return 1;
  }
  const bool hasLockTimeout = settings->ddlLockTimeout && settings->ddlLockTimeout->count() > 0;

  // Each dialect's files are linted after the built-in set they join:
  // the files named are the pending migrations, the set's others are
  // taken as applied.
  std::vector<lint::Finding> findings;
  size_t files = 0;
  const std::vector<const Dialect*> dialects = DialectsWithMigrations();
  const std::vector<std::string> paths = expandFolders(flags.files);
  if (!flags.files.empty() && paths.empty()) {
    // Never the built-in set in their place: the user asked for these.
    logLine("-lint: the folders named hold no .sql file, so there is nothing to check");
    return 1;
  }
  for (const Dialect* dialect : dialects) {
    std::vector<lint::Source> named;
    std::map<std::string, int> names;
    for (const std::string& path : paths) {
      if (dialectOfFile(path, dialects) != dialect) continue;
      lint::Source s;
      s.name = path;
      s.pending = true;
      if (base::Result<std::string> text = base::ReadFile(path)) {
        s.text = std::move(*text);
      } else {
        s.readError = text.error().Message();
      }
      names[baseName(path)]++;
      named.push_back(std::move(s));
    }
    if (!paths.empty() && named.empty()) continue;
    std::vector<lint::Source> sources = builtIn(*dialect, names);
    // In the order the engine would apply them: by file name.
    std::stable_sort(named.begin(), named.end(), [](const lint::Source& a, const lint::Source& b) {
      return baseName(a.name) < baseName(b.name);
    });
    std::set<std::string> namedFiles;
    for (lint::Source& s : named) {
      namedFiles.insert(s.name);
      sources.push_back(std::move(s));
    }
    for (lint::Finding& f : lint::LintSources(
             sources,
             lint::Options{.dialect = lintDialect(*dialect), .lockTimeout = hasLockTimeout})) {
      // With files named, only their findings are news.
      if (paths.empty() || namedFiles.contains(f.file)) findings.push_back(std::move(f));
    }
    files += paths.empty() ? sources.size() : named.size();
  }

  const bool json = flags.format == "json";
  size_t counts[3] = {0, 0, 0};
  for (const lint::Finding& f : findings) {
    ++counts[static_cast<int>(f.level)];
    out << (json ? lint::FormatJson(f) : lint::FormatText(f));
  }
  const size_t notes = counts[0], warnings = counts[1], errors = counts[2];
  if (!json) {
    auto plural = [](size_t n, const char* word) {
      return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
    };
    out << "lint: " << plural(errors, "error") << ", " << plural(warnings, "warning") << ", "
        << plural(notes, "note") << " in " << plural(files, "file") << "\n";
  }
  out.flush();
  if (errors > 0 || (settings->lintStrict && warnings > 0)) return 5;
  return 0;
}

}  // namespace tarnix::cli
