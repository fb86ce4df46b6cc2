#include "cmd/migrate/stale_set.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/base/text.h"

namespace tarnix::cli {

std::string NameList(const std::vector<std::string>& names) {
  constexpr size_t kNamed = 10;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) out += ", ";
    out += base::EscapeControlBytes(names[i]);
  }
  if (names.size() > kNamed) {
    out += base::Sprintf(" and %d more", static_cast<int>(names.size() - kNamed));
  }
  return out;
}

std::string MigrationFolderOf(const EnvConfig& config, std::string_view sourceFolder) {
  if (!config.MigrationsDir.empty()) return config.MigrationsDir;
  return std::string(sourceFolder);
}

base::Result<std::optional<SetDifference>> CompareWithFolder(const base::ReadOnlyFS& set,
                                                             const std::string& folder) {
  base::OsFS disk;
  base::Result<std::vector<base::DirEntry>> onDisk = disk.ReadDir(folder);
  if (!onDisk) {
    const auto* os = base::As<base::OsError>(onDisk.error());
    if (os != nullptr && (os->Errno() == ENOENT || os->Errno() == ENOTDIR)) return std::nullopt;
    return onDisk.error();
  }
  TARNIX_ASSIGN_OR_RETURN(std::vector<base::DirEntry> builtIn, set.ReadDir("."));

  SetDifference diff{.folder = folder};
  std::vector<std::string> diskNames;
  for (const base::DirEntry& e : *onDisk) {
    if (!e.isDir && e.name.ends_with(".sql")) diskNames.push_back(e.name);
  }
  for (const std::string& name : diskNames) {
    auto inSet = std::find_if(builtIn.begin(), builtIn.end(),
                              [&](const base::DirEntry& b) { return b.name == name; });
    if (inSet == builtIn.end()) {
      diff.notBuiltIn.push_back(name);
      continue;
    }
    TARNIX_ASSIGN_OR_RETURN(std::string embedded, set.ReadFile(name));
    // Only a regular file of the built-in text's size is read: a named pipe
    // would block the run, and a device (a link to /dev/zero) never ends.
    const std::string path = base::JoinPath(folder, name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return base::MakeOsError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) {
      return base::Errorf("%s is not a regular file", base::EscapeControlBytes(path));
    }
    if (static_cast<size_t>(st.st_size) != embedded.size()) {
      diff.changed.push_back(name);
      continue;
    }
    TARNIX_ASSIGN_OR_RETURN(std::string text, disk.ReadFile(path));
    if (text != embedded) diff.changed.push_back(name);
  }
  for (const base::DirEntry& b : builtIn) {
    if (!b.isDir && std::find(diskNames.begin(), diskNames.end(), b.name) == diskNames.end()) {
      diff.notOnDisk.push_back(b.name);
    }
  }
  return diff;
}

std::string StaleWarning(const SetDifference& diff) {
  std::string parts;
  auto add = [&parts](const char* what, const std::vector<std::string>& names) {
    if (names.empty()) return;
    if (!parts.empty()) parts += "; ";
    parts += std::string(what) + ": " + NameList(names);
  };
  add("not built in", diff.notBuiltIn);
  add("changed since the build", diff.changed);
  add("built in but not in the folder", diff.notOnDisk);
  return base::Sprintf(
      "Warning: this binary was built from other migrations than %s holds (%s); rebuild the "
      "binary to apply the files there: runs apply only what is built in",
      base::EscapeControlBytes(diff.folder), parts);
}

}  // namespace tarnix::cli
