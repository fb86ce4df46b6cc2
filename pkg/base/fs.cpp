#include "pkg/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <signal.h>

#include "pkg/base/text.h"

namespace tarnix::base {
namespace {

// The text of `errnum`, whichever strerror_r the C library offers.
[[maybe_unused]] std::string StrerrorResult(int result, const char* buf) {
  return result == 0 ? buf : "unknown error";
}
[[maybe_unused]] std::string StrerrorResult(const char* result, const char*) { return result; }

std::string ErrnoText(int errnum) {
  char buf[256] = {};
  std::string text = StrerrorResult(strerror_r(errnum, buf, sizeof buf), buf);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeOsError("write", path, errno);
    }
    if (n == 0) return MakeError<OsError>("write", path, EIO, "short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(OpenRetrying(path, O_RDONLY, 0));
  if (!fd.ok()) return MakeOsError("open", path, errno);
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeOsError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The errors of an embedded file system, in the OS form but with the reason
// that names what is missing.
Error EmbedNotExist(std::string_view op, std::string_view path) {
  return MakeError<OsError>(std::string(op), std::string(path), ENOENT, "file does not exist");
}

// True iff `path` is "." or a cleaned relative slash-separated path.
bool ValidEmbedPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view element = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string OsError::Message() const {
  std::string text = op_;
  text += ' ';
  text += EscapeControlBytes(path_);
  text += ": ";
  text += reason_.empty() ? ErrnoText(errnum_) : reason_;
  return text;
}

Error MakeOsError(std::string_view op, std::string_view path, int errnum) {
  return MakeError<OsError>(std::string(op), std::string(path), errnum);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Close() { return ::close(Release()); }

Result<std::vector<DirEntry>> OsFS::ReadDir(std::string_view dir) const {
  std::string path(dir);
  DirPtr d(::opendir(path.c_str()));
  if (!d) return MakeOsError("open", path, errno);
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return MakeOsError("readdirent", path, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the type open; the entry itself decides, a
      // link is not followed.
      struct stat st;
      std::string full = path + "/" + entry.name;
      entry.isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> OsFS::ReadFile(std::string_view path) const {
  return ReadWholeFile(std::string(path));
}

EmbedFS::EmbedFS(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; });
}

Result<std::vector<DirEntry>> EmbedFS::ReadDir(std::string_view dir) const {
  if (!ValidEmbedPath(dir)) return EmbedNotExist("open", dir);
  std::string prefix;
  if (dir != ".") {
    prefix.assign(dir);
    prefix += '/';
  }
  std::vector<DirEntry> entries;
  auto it = std::lower_bound(
      files_.begin(), files_.end(), prefix,
      [](const EmbeddedFile& f, const std::string& p) { return f.name < std::string_view(p); });
  for (; it != files_.end() && it->name.starts_with(prefix); ++it) {
    std::string_view rest = it->name.substr(prefix.size());
    size_t slash = rest.find('/');
    DirEntry entry{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Files of a subfolder follow one another in name order, but another
    // name can sort between them ("a/x", "a.sql", "a/y"): look back for the
    // folder's entry before adding it again.
    if (entry.isDir && std::any_of(entries.begin(), entries.end(), [&](const DirEntry& e) {
          return e.isDir && e.name == entry.name;
        })) {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty() && dir != ".") {
    bool isFile = std::binary_search(
        files_.begin(), files_.end(), EmbeddedFile{dir, {}},
        [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; });
    if (isFile) return MakeOsError("readdir", dir, ENOTDIR);
    return EmbedNotExist("open", dir);
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> EmbedFS::ReadFile(std::string_view path) const {
  if (!ValidEmbedPath(path)) return EmbedNotExist("open", path);
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.name < p; });
  if (it != files_.end() && it->name == path) return std::string(it->data);
  std::string prefix = path == "." ? std::string() : std::string(path) + "/";
  auto sub = std::lower_bound(
      files_.begin(), files_.end(), prefix,
      [](const EmbeddedFile& f, const std::string& p) { return f.name < std::string_view(p); });
  if (sub != files_.end() && sub->name.starts_with(prefix)) {
    return MakeOsError("read", path, EISDIR);
  }
  return EmbedNotExist("open", path);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // Length of `out` below which ".." may not climb: the root, or the
  // leading ".." elements of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        // Drop the last element and the slash before it.
        size_t cut = out.rfind('/');
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
        if (rooted && out.empty()) out = "/";
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(element);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir);
  joined += '/';
  joined.append(name);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

Status MkdirAll(std::string_view path, mode_t mode) {
  std::string full(path);
  if (full.empty()) return MakeOsError("mkdir", full, ENOENT);
  if (IsDir(full)) return {};
  // Walk the prefixes ending before each slash, then the whole path, so the
  // first element in the way is the one named in the error.
  size_t pos = 0;
  while (pos <= full.size()) {
    size_t slash = full.find('/', pos);
    size_t end = slash == std::string::npos ? full.size() : slash;
    pos = end + 1;
    if (end == 0 || full[end - 1] == '/') continue;  // root or a repeated slash
    std::string prefix = full.substr(0, end);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return MakeOsError("mkdir", prefix, ENOTDIR);
      continue;
    }
    // Links that lead to each other end nowhere: no folder is missing.
    if (errno == ELOOP) {
      return MakeError<OsError>("mkdir", prefix, ELOOP,
                                "the symbolic link leads to itself through other links");
    }
    // A symbolic link whose target is missing: mkdir would only say that
    // the name exists, which the user cannot see in a listing of folders.
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(prefix.c_str(), target.data(), target.size());
      target.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return MakeError<OsError>("mkdir", prefix, ENOENT,
                                "the symbolic link points to a missing folder (" + target + ")");
    }
    if (::mkdir(prefix.c_str(), mode) != 0) {
      int err = errno;
      // Someone else may have created it in between.
      if (err == EEXIST && IsDir(prefix)) continue;
      return MakeOsError("mkdir", prefix, err);
    }
  }
  return {};
}

Status WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  std::string p(path);
  UniqueFd fd(OpenRetrying(p, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!fd.ok()) return MakeOsError("open", p, errno);
  TARNIX_RETURN_IF_ERROR(WriteAll(fd.get(), data, p));
  if (fd.Close() != 0) return MakeOsError("close", p, errno);
  return {};
}

Status CreateNewFile(std::string_view path, std::string_view data, mode_t mode) {
  std::string p(path);
  // O_EXCL also refuses a link at the path, dangling or not, so nothing is
  // ever written through one.
  UniqueFd fd(OpenRetrying(p, O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!fd.ok()) return MakeOsError("open", p, errno);
  Status written = WriteAll(fd.get(), data, p);
  if (written && fd.Close() != 0) written = MakeOsError("close", p, errno);
  if (!written) (void)::unlink(p.c_str());
  return written;
}

namespace {

// The temporary files that WriteFileAtomic calls are writing right now, for
// a signal handler to remove. A slot is free (0), being filled (1) or holds
// a path (2); only lock-free atomics and a fixed buffer, so the handler may
// read it. A call that finds every slot taken writes untracked.
struct InFlightSlot {
  std::atomic<int> state{0};
  char path[4096];
};
constexpr int kInFlightSlots = 16;
InFlightSlot gInFlight[kInFlightSlots];

}  // namespace

InFlightTempFile::InFlightTempFile(const std::string& path) {
  if (path.size() >= sizeof gInFlight[0].path) return;
  for (int i = 0; i < kInFlightSlots; ++i) {
    int expected = 0;
    if (!gInFlight[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(gInFlight[i].path, path.c_str(), path.size() + 1);
    gInFlight[i].state.store(2);
    slot_ = i;
    return;
  }
}

InFlightTempFile::~InFlightTempFile() {
  if (slot_ >= 0) gInFlight[slot_].state.store(0);
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";

// Removes the temporary files ".BASE.tmp-PID-N" in `dir` that processes
// which no longer run left behind (killed before they could clean up). A
// file whose PID is alive, ours included, may be in the middle of a write
// and stays.
void RemoveStaleTempFiles(const std::string& dir, const std::string& base) {
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return;
  const std::string prefix = "." + base + std::string(kTempInfix);
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    long pid = 0;
    bool digits = dash <= 9;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') digits = false;
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0 || pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(JoinPath(dir, name).c_str());
  }
}

}  // namespace

void RemoveInFlightTempFiles() noexcept {
  for (InFlightSlot& slot : gInFlight) {
    if (slot.state.load() == 2) ::unlink(slot.path);
  }
}

Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  std::string target(path);
  std::string dir = DirName(target);
  std::string base = BaseName(target);
  // An existing file keeps its permission bits; a new one gets `mode` under
  // the umask, which open applies for us. A symbolic link at the path is
  // replaced by the rename, never followed: the file it points to is not
  // ours to change, so its mode does not count either.
  struct stat st;
  bool existed = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  RemoveStaleTempFiles(dir, base);
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int rawFd = -1;
  std::optional<InFlightTempFile> inFlight;
  for (int attempt = 0; attempt < 100 && rawFd < 0; ++attempt) {
    temp = JoinPath(dir, "." + base + std::string(kTempInfix) + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)));
    // Tracked before it exists: a signal between the open and the tracking
    // would otherwise leave it behind.
    inFlight.emplace(temp);
    rawFd = OpenRetrying(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (rawFd < 0) inFlight.reset();
    if (rawFd < 0 && errno != EEXIST) break;
  }
  // Named after the file the caller asked for: the temporary name means
  // nothing to a user, and the reason (a missing folder, no permission) is
  // the same for both.
  if (rawFd < 0) return MakeOsError("open", target, errno);
  UniqueFd fd(rawFd);
  // From here on, a failure removes the temporary file; the target is only
  // touched by the final rename.
  auto fail = [&](Error err) -> Status {
    ::unlink(temp.c_str());
    return err;
  };
  if (existed && ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
    return fail(MakeOsError("chmod", temp, errno));
  }
  if (auto written = WriteAll(fd.get(), data, temp); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(MakeOsError("sync", temp, errno));
  if (fd.Close() != 0) return fail(MakeOsError("close", temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(MakeOsError("rename", target, errno));
  }
  // Make the rename itself durable; the new content is in place either way.
  UniqueFd dirFd(OpenRetrying(dir, O_RDONLY | O_DIRECTORY, 0));
  if (dirFd.ok()) ::fsync(dirFd.get());
  return {};
}

Result<std::string> ReadFile(std::string_view path) { return ReadWholeFile(std::string(path)); }

bool PathExists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool SameFile(std::string_view a, std::string_view b) {
  struct stat sa, sb;
  return ::stat(std::string(a).c_str(), &sa) == 0 && ::stat(std::string(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace tarnix::base
