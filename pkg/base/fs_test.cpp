/*
 * Checks the path functions, the error values, both file systems and the writing helpers of fs.h
 * by calling them and comparing results, messages, errnos and permission bits. Tests of lexical
 * paths and of the embedded set need no disk; those that touch real files build them under a
 * TempDir local to the test. ErrnoOf and PermissionBits reduce a result or a file to one number to
 * compare. Tests that expect exact modes pin the umask first with ScopedUmask. As the umask
 * belongs to the whole process, such tests must not share it with threads that create files.
 */
#include "pkg/base/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testing/testing.h"

namespace tarnix::base {
namespace {

using testutil::HasErrText;
using testutil::TempDir;

// Follows symbolic links, since it uses stat. The mask drops the file type and keeps the set-id
// and sticky bits: a regular file's 0100644 becomes 0644.
mode_t PermissionBits(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call. Nested instances unwind in
  // reverse order, so an inner scope gives back the mask of the outer one.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The errno of the OsError inside a failed result, or -1.
template <class R>
int ErrnoOf(const R& r) {
  // Success and an error without an OsError both give -1, which equals no errno, so a comparison
  // with ENOENT also fails when the call wrongly succeeded.
  if (r.has_value()) return -1;
  const OsError* os = As<OsError>(r.error());
  return os ? os->Errno() : -1;
}

TEST(PathTest, CleanPath) {
  struct Case {
    std::string in, want;
  };
  // A ".." removes the element before it only if there is one. In "a/../../b" the first ".."
  // cancels "a" and the second stays, giving "../b"; at the root there is no parent, so "/../a"
  // gives "/a". "..." is an ordinary name.
  for (const Case& c : std::vector<Case>{
           {"", "."},
           {".", "."},
           {"./", "."},
           {"/", "/"},
           {"//", "/"},
           {"a", "a"},
           {"./db/sqlite/migrations/x", "db/sqlite/migrations/x"},
           {"a//b///c/", "a/b/c"},
           {"a/./b/.", "a/b"},
           {"a/../b", "b"},
           {"a/b/../../c", "c"},
           {"a/..", "."},
           {"/../a", "/a"},
           {"/a/../..", "/"},
           {"..", ".."},
           {"../a", "../a"},
           {"../../a/..", "../.."},
           {"a/../../b", "../b"},
           {"./../x/./y/../z", "../x/z"},
           {"/a/b/../c/./d/", "/a/c/d"},
           {"...", "..."},
           {"a/.../b", "a/.../b"},
       }) {
    EXPECT_EQ(CleanPath(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(PathTest, JoinPathAndDirName) {
  EXPECT_EQ(JoinPath(".", "20260403130933_x.sql"), "20260403130933_x.sql");
  EXPECT_EQ(JoinPath("./db/sqlite/migrations", "1_a.sql"), "db/sqlite/migrations/1_a.sql");
  // An absolute second element does not restart the path: "db/" and "/x" join to "db///x", which
  // cleans to "db/x".
  EXPECT_EQ(JoinPath("db/", "/x"), "db/x");
  EXPECT_EQ(JoinPath("a/b", "../c"), "a/c");
  EXPECT_EQ(JoinPath("/tmp", "x y.sql"), "/tmp/x y.sql");
  // The empty element has to be left out before joining, because "" + "/" + "x" would turn a
  // relative name into "/x".
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("a", ""), "a");
  // Differs from CleanPath, which gives "." for an empty path.
  EXPECT_EQ(JoinPath("", ""), "");

  EXPECT_EQ(DirName("./db/schema.sql"), "db");
  EXPECT_EQ(DirName("schema.sql"), ".");
  EXPECT_EQ(DirName("/schema.sql"), "/");
  EXPECT_EQ(DirName("/tmp/a/b.sql"), "/tmp/a");
  EXPECT_EQ(DirName("a//b"), "a");
  // The folder part is what stands before the last slash, so "a/" gives "a", where the dirname
  // tool would give ".".
  EXPECT_EQ(DirName("a/"), "a");
  EXPECT_EQ(DirName(""), ".");
}

TEST(OsErrorTest, MessageAndErrno) {
  Error e = MakeOsError("open", "/x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  // Wrapping with %w adds text but must keep the OsError findable, with its errno, operation and
  // path unchanged.
  const OsError* os = As<OsError>(Errorf("failed to write migration file: %w", e));
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->Errno(), ENOENT);
  EXPECT_EQ(os->Op(), "open");
  EXPECT_EQ(os->Path(), "/x");
  EXPECT_EQ(MakeOsError("mkdir", "a/b", ENOTDIR).Message(), "mkdir a/b: not a directory");
  EXPECT_EQ(MakeOsError("open", "d", EACCES).Message(), "open d: permission denied");
}

// The names are out of order, so the listings below pass only if sorted. "sub" has no entry of its
// own and exists only as the prefix of two files. By full path "sub.txt" sorts before "sub/x.sql",
// as '.' is 0x2E and '/' is 0x2F, yet in a listing "sub" comes before "sub.txt".
constexpr EmbeddedFile kFiles[] = {
    {"002_b.sql", "-- b"},
    {"001_a.sql", "-- a"},
    {"sub/x.sql", "x"},
    {"sub.txt", "t"},
    {"sub/deeper/y.sql", "y"},
    {"readme", ""},
};

TEST(EmbedFSTest, ListsRootAndSubfolders) {
  EmbedFS fs(kFiles);
  auto root = fs.ReadDir(".");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  std::vector<std::string> names;
  std::vector<bool> dirs;
  for (const DirEntry& e : *root) {
    names.push_back(e.name);
    dirs.push_back(e.isDir);
  }
  // Two files lie below "sub", but the folder must appear once.
  EXPECT_EQ(names, (std::vector<std::string>{"001_a.sql", "002_b.sql", "readme", "sub", "sub.txt"}));
  EXPECT_EQ(dirs, (std::vector<bool>{false, false, false, true, false}));

  auto sub = fs.ReadDir("sub");
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  ASSERT_EQ(sub->size(), 2u);
  EXPECT_EQ((*sub)[0].name, "deeper");
  EXPECT_TRUE((*sub)[0].isDir);
  EXPECT_EQ((*sub)[1].name, "x.sql");
  EXPECT_FALSE((*sub)[1].isDir);
}

TEST(EmbedFSTest, ReadsFiles) {
  EmbedFS fs(kFiles);
  auto a = fs.ReadFile("001_a.sql");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, "-- a");
  auto y = fs.ReadFile("sub/deeper/y.sql");
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, "y");
  // An empty file is a success with empty content, distinct from a missing one.
  auto empty = fs.ReadFile("readme");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(EmbedFSTest, RefusesPathsOutsideTheRootLikeMissingOnes) {
  EmbedFS fs(kFiles);
  // Several of these would clean to an existing folder, such as "./sub" and "sub//deeper". They
  // must still fail, and the message repeats the path exactly as given.
  for (const std::string dir : {"../x", "/x", "/", "", "./sub", "sub/", "sub/../sub", "missing",
                                "..", "sub//deeper"}) {
    auto r = fs.ReadDir(dir);
    EXPECT_THAT(r, HasErrText("open " + dir + ": file does not exist")) << dir;
    EXPECT_EQ(ErrnoOf(r), ENOENT) << dir;
  }
  for (const std::string file : {"../001_a.sql", "/001_a.sql", "./001_a.sql", "003_c.sql", "sub/z"}) {
    auto r = fs.ReadFile(file);
    EXPECT_THAT(r, HasErrText("open " + file + ": file does not exist")) << file;
    EXPECT_EQ(ErrnoOf(r), ENOENT) << file;
  }
  // A name that exists but is of the wrong kind gets its own errno instead of ENOENT.
  EXPECT_EQ(ErrnoOf(fs.ReadFile("sub")), EISDIR);
  EXPECT_EQ(ErrnoOf(fs.ReadDir("001_a.sql")), ENOTDIR);
}

TEST(EmbedFSTest, EmptySetListsNothing) {
  // The root exists even without files, so listing it succeeds.
  EmbedFS fs({});
  auto root = fs.ReadDir(".");
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->empty());
}

TEST(OsFSTest, ListsSortedWithFoldersAndReads) {
  TempDir tmp;
  tmp.Write("b.sql", "B");
  tmp.Write("a.sql", "A");
  tmp.Write("sub/c.sql", "C");
  OsFS fs;
  auto entries = fs.ReadDir(tmp.path());
  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.sql");
  EXPECT_EQ((*entries)[1].name, "b.sql");
  EXPECT_EQ((*entries)[2].name, "sub");
  EXPECT_FALSE((*entries)[0].isDir);
  EXPECT_TRUE((*entries)[2].isDir);
  auto c = fs.ReadFile(tmp.Join("sub/c.sql"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, "C");

  const std::string missing = tmp.Join("nope");
  EXPECT_THAT(fs.ReadDir(missing), HasErrText("open " + missing + ": no such file or directory"));
  EXPECT_EQ(ErrnoOf(fs.ReadFile(missing)), ENOENT);
  // On Linux a folder can be opened for reading and it is read() that gives EISDIR, so this error
  // arises after a successful open.
  EXPECT_EQ(ErrnoOf(ReadFile(tmp.Join("sub"))), EISDIR);
}

TEST(MkdirAllTest, CreatesParentsWithModeUnderUmask) {
  ScopedUmask mask(022);
  TempDir tmp;
  const std::string deep = tmp.Join("db/sqlite/migrations");
  TARNIX_ASSERT_OK(MkdirAll(deep));
  EXPECT_EQ(PermissionBits(tmp.Join("db")), 0755);
  EXPECT_EQ(PermissionBits(tmp.Join("db/sqlite")), 0755);
  EXPECT_EQ(PermissionBits(deep), 0755);
  // Existing folders are fine, also with a trailing slash.
  TARNIX_EXPECT_OK(MkdirAll(deep));
  TARNIX_EXPECT_OK(MkdirAll(deep + "/"));
  TARNIX_EXPECT_OK(MkdirAll(tmp.path() + "//db//x"));
  EXPECT_TRUE(PathExists(tmp.Join("db/x")));
  {
    // The default mode 0755 loses the bits of 077, which leaves 0700.
    ScopedUmask strict(077);
    TARNIX_ASSERT_OK(MkdirAll(tmp.Join("private")));
    EXPECT_EQ(PermissionBits(tmp.Join("private")), 0700);
  }
}

TEST(MkdirAllTest, FileInTheWayFails) {
  TempDir tmp;
  tmp.Write("db", "not a folder");
  const std::string file = tmp.Join("db");
  // The error names the element that blocks the way, not the deeper path that was asked for.
  auto r = MkdirAll(tmp.Join("db/sqlite/migrations"));
  EXPECT_THAT(r, HasErrText("mkdir " + file + ": not a directory"));
  EXPECT_EQ(ErrnoOf(r), ENOTDIR);
  // mkdir(2) reports EEXIST for a file at the path itself; callers are to see ENOTDIR here too.
  EXPECT_EQ(ErrnoOf(MkdirAll(file)), ENOTDIR);
  EXPECT_EQ(ErrnoOf(MkdirAll("")), ENOENT);
  EXPECT_EQ(tmp.Read("db"), "not a folder");
}

TEST(MkdirAllTest, ALinkToAMissingFolderIsNamedAsSuch) {
  TempDir tmp;
  // A dangling link is awkward for mkdir: the name is taken, yet no folder can be reached through
  // it. The error must name the link and its target, and the target must not be created.
  ASSERT_EQ(::symlink("gone/deeper", tmp.Join("link").c_str()), 0);
  auto r = MkdirAll(tmp.Join("link/sqlite"));
  EXPECT_THAT(r, HasErrText("mkdir " + tmp.Join("link") +
                            ": the symbolic link points to a missing folder (gone/deeper)"));
  EXPECT_EQ(ErrnoOf(r), ENOENT);
  EXPECT_FALSE(PathExists(tmp.Join("gone")));

  // symlink does not check its target, so the first link can point to a name that the next line
  // creates.
  ASSERT_EQ(::symlink("loop2", tmp.Join("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", tmp.Join("loop2").c_str()), 0);
  r = MkdirAll(tmp.Join("loop1/sqlite"));
  EXPECT_THAT(r, HasErrText("mkdir " + tmp.Join("loop1") +
                            ": the symbolic link leads to itself through other links"));
  EXPECT_EQ(ErrnoOf(r), ELOOP);
}

TEST(WriteFileTest, CreatesWithModeAndKeepsExistingBits) {
  ScopedUmask mask(022);
  TempDir tmp;
  const std::string path = tmp.Join("x.sql");
  TARNIX_ASSERT_OK(WriteFile(path, "first, longer content"));
  EXPECT_EQ(PermissionBits(path), 0644);
  EXPECT_EQ(tmp.Read("x.sql"), "first, longer content");

  // The mode argument counts for new files only, so 0600 must survive the next write. The new
  // content is shorter than the old, which also shows that the file is truncated.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  TARNIX_ASSERT_OK(WriteFile(path, "second"));
  EXPECT_EQ(tmp.Read("x.sql"), "second");
  EXPECT_EQ(PermissionBits(path), 0600);

  // One MiB, so that content larger than a small buffer has to come back whole.
  std::string big(1 << 20, 'z');
  TARNIX_ASSERT_OK(WriteFile(path, big));
  auto back = ReadFile(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, big);
}

TEST(WriteFileTest, FailuresNameThePath) {
  TempDir tmp;
  const std::string inMissing = tmp.Join("missing/x.sql");
  EXPECT_THAT(WriteFile(inMissing, "x"), HasErrText("open " + inMissing + ": no such file or directory"));
  EXPECT_EQ(ErrnoOf(WriteFile(tmp.path(), "x")), EISDIR);
  EXPECT_FALSE(PathExists(inMissing));
}

TEST(WriteFileAtomicTest, ReplacesContentAndKeepsMode) {
  ScopedUmask mask(022);
  TempDir tmp;
  const std::string path = tmp.Join("schema.sql");
  TARNIX_ASSERT_OK(WriteFileAtomic(path, "one"));
  EXPECT_EQ(tmp.Read("schema.sql"), "one");
  EXPECT_EQ(PermissionBits(path), 0644);
  // 0640 differs from the default 0644. The rename puts a new file in place, so the old bits
  // survive only if they are carried over to it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  TARNIX_ASSERT_OK(WriteFileAtomic(path, "two"));
  EXPECT_EQ(tmp.Read("schema.sql"), "two");
  EXPECT_EQ(PermissionBits(path), 0640);
  // No temporary file stays behind.
  auto entries = OsFS().ReadDir(tmp.path());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "schema.sql");
}

TEST(WriteFileAtomicTest, FailureLeavesOldContentAndNoTemporaryFile) {
  TempDir tmp;
  // The target is a non-empty folder: the rename fails, for root as well.
  tmp.Write("schema.sql/keep", "old");
  const std::string path = tmp.Join("schema.sql");
  auto r = WriteFileAtomic(path, "new");
  ASSERT_FALSE(r.has_value());
  // The message names the target, not the temporary file. Only its start is compared, which leaves
  // the reason open.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("rename " + path + ": "));
  EXPECT_NE(As<OsError>(r.error()), nullptr);
  EXPECT_EQ(tmp.Read("schema.sql/keep"), "old");
  auto entries = OsFS().ReadDir(tmp.path());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "schema.sql");

  const std::string inMissing = tmp.Join("missing/schema.sql");
  EXPECT_THAT(WriteFileAtomic(inMissing, "x"),
              HasErrText("open " + inMissing + ": no such file or directory"));
}

// Temporary files of the same target that processes which no longer run
// left behind (killed mid-write) are removed; those of a live process, which
// may be writing now, and of other targets stay.
TEST(WriteFileAtomicTest, RemovesLeftoversOfEndedProcessesOnly) {
  TempDir tmp;
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // copied buffers.
  if (dead == 0) ::_exit(0);
  // Until it is waited for, an ended child keeps its pid as a zombie and would still seem to exist
  // to a check such as kill(pid, 0).
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string ofDead = ".schema.sql.tmp-" + std::to_string(dead) + "-3";
  // The parent is a process that is running and is not this one, so its file must be kept for
  // being live, not for being our own.
  const std::string ofLive = ".schema.sql.tmp-" + std::to_string(::getppid()) + "-0";
  const std::string ofOther = ".other.sql.tmp-" + std::to_string(dead) + "-0";
  // The last name has "x" where the pid belongs, so it does not fit the pattern and must stay.
  for (const std::string& name : {ofDead, ofLive, ofOther, std::string(".schema.sql.tmp-x-1")}) {
    tmp.Write(name, "half");
  }
  TARNIX_ASSERT_OK(WriteFileAtomic(tmp.Join("schema.sql"), "new"));
  EXPECT_FALSE(PathExists(tmp.Join(ofDead)));
  EXPECT_TRUE(PathExists(tmp.Join(ofLive)));
  EXPECT_TRUE(PathExists(tmp.Join(ofOther)));
  EXPECT_TRUE(PathExists(tmp.Join(".schema.sql.tmp-x-1")));
  EXPECT_EQ(tmp.Read("schema.sql"), "new");
}

// A link at the path is replaced by the new file; its target is untouched.
TEST(WriteFileAtomicTest, ReplacesALinkInsteadOfFollowingIt) {
  TempDir tmp;
  tmp.Write("elsewhere", "keep");
  ASSERT_EQ(::chmod(tmp.Join("elsewhere").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("elsewhere", tmp.Join("schema.sql").c_str()), 0);
  TARNIX_ASSERT_OK(WriteFileAtomic(tmp.Join("schema.sql"), "new"));
  EXPECT_EQ(tmp.Read("elsewhere"), "keep");
  struct stat st;
  // lstat looks at the link itself; stat would report a regular file even if the link were still
  // there.
  ASSERT_EQ(::lstat(tmp.Join("schema.sql").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(tmp.Read("schema.sql"), "new");
}

TEST(PathExistsTest, FilesAndFolders) {
  TempDir tmp;
  tmp.Write("f", "");
  EXPECT_TRUE(PathExists(tmp.Join("f")));
  EXPECT_TRUE(PathExists(tmp.path()));
  EXPECT_FALSE(PathExists(tmp.Join("g")));
}

TEST(UniqueFdTest, ClosesOnceAndMoves) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  UniqueFd a(fds[0]);
  UniqueFd b(std::move(a));
  // The move constructor takes the descriptor through Release, so the source holds -1 and may
  // still be queried.
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(b.get(), fds[0]);
  // After Close the object holds nothing, so its destructor has no descriptor left to close; that
  // number may by then belong to another file.
  EXPECT_EQ(b.Close(), 0);
  EXPECT_FALSE(b.ok());
}

}  // namespace
}  // namespace tarnix::base
