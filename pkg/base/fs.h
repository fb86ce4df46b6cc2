// File systems and the one choke point for operating-system errors.
//
// ReadOnlyFS is what the engine lists and reads migration files through. OsFS
// serves the operating system's files (any path); EmbedFS serves a read-only
// set of files compiled into the program, at its root ".", and accepts only
// cleaned relative paths.
//
// Every OS failure becomes an OsError value ("open x: no such file or
// directory"), so callers wrap it with %w and tests can look at its errno.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "pkg/base/error.h"

namespace tarnix::base {

// An operating-system failure: operation, path and errno.
class OsError final : public ErrorNode {
 public:
  OsError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  // With a fixed reason in place of the errno's text ("file does not exist"
  // of an embedded file system, "short write").
  OsError(std::string op, std::string path, int errnum, std::string reason)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum), reason_(std::move(reason)) {}
  // "<op> <path>: <reason>", the reason in lower case.
  std::string Message() const override;
  int Errno() const { return errnum_; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_, path_;
  int errnum_;
  std::string reason_;  // empty: the errno's text
};

Error MakeOsError(std::string_view op, std::string_view path, int errnum);

// Owns a file descriptor and closes it on every path out; -1 holds nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives up ownership.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns close's result (0, or -1 with errno set), which
  // can report a delayed write error; afterwards it holds nothing.
  int Close();

 private:
  int fd_;
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

class ReadOnlyFS {
 public:
  virtual ~ReadOnlyFS() = default;
  // The entries of folder `dir`, in name order.
  virtual Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const = 0;
  // The whole content of file `path`.
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
};

class OsFS final : public ReadOnlyFS {
 public:
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const override;
  Result<std::string> ReadFile(std::string_view path) const override;
};

// One file of an embedded set.
struct EmbeddedFile {
  std::string_view name;  // relative slash-separated path, e.g. "001_a.sql"
  std::string_view data;
};

class EmbedFS final : public ReadOnlyFS {
 public:
  // `files` must outlive the EmbedFS; they need not be sorted.
  explicit EmbedFS(std::span<const EmbeddedFile> files);
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const override;
  Result<std::string> ReadFile(std::string_view path) const override;

 private:
  std::vector<EmbeddedFile> files_;  // sorted by name
};

// Lexical cleaning of slash-separated paths: "." elements removed, repeated
// slashes folded, ".." resolved against the element before it, trailing slash
// dropped; "" cleans to ".".
std::string CleanPath(std::string_view path);
// CleanPath(dir + "/" + name); an empty element is left out ("" and "x" give
// "x"), and two empty elements give "".
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder part of `path` by the OS rules ("./db/schema.sql" -> "./db"
// cleaned to "db"; "schema.sql" -> ".").
std::string DirName(std::string_view path);

// Creates `path` and every missing parent with `mode` (reduced by the umask).
// An existing folder is fine; an existing non-folder fails.
Status MkdirAll(std::string_view path, mode_t mode = 0755);
// Creates or truncates `path` with `mode` (for new files, reduced by the
// umask) and writes `data` entirely.
Status WriteFile(std::string_view path, std::string_view data, mode_t mode = 0644);
// Creates `path`, which must not exist yet, with `mode` (reduced by the
// umask) and writes `data` entirely. Anything already at `path`, a symbolic
// link included, is left alone and gives an OsError with EEXIST. A file this
// call created but could not fill is removed again.
Status CreateNewFile(std::string_view path, std::string_view data, mode_t mode = 0644);
// Writes `data` to a temporary file beside `path` (".NAME.tmp-PID-N") and
// renames it over `path`, so readers see the old content or the new, never a
// half-written file. An existing file keeps its permission bits; a symbolic
// link at `path` is replaced, not followed. On failure the temporary file is
// removed and `path` is untouched. Temporary files of `path` left by
// processes that no longer run are removed first.
Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0644);
// Removes the temporary files that WriteFileAtomic calls are writing at this
// moment. Async-signal-safe: meant for the handler of a terminating signal
// that then ends the process.
void RemoveInFlightTempFiles() noexcept;
// Marks `path` as a temporary file in flight, for RemoveInFlightTempFiles,
// while it lives. WriteFileAtomic uses it; a few (16) can be in flight at
// once, and a path beyond that goes untracked.
class InFlightTempFile {
 public:
  explicit InFlightTempFile(const std::string& path);
  ~InFlightTempFile();
  InFlightTempFile(const InFlightTempFile&) = delete;
  InFlightTempFile& operator=(const InFlightTempFile&) = delete;

 private:
  int slot_ = -1;
};
Result<std::string> ReadFile(std::string_view path);
bool PathExists(std::string_view path);
// True iff both paths exist and name one file (symbolic links followed,
// hard links alike).
bool SameFile(std::string_view a, std::string_view b);

}  // namespace tarnix::base
