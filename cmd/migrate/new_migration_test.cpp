/*
 * These tests check the time stamp, the creation of migration files in real temporary folders, and
 * the text of the rebuild command. The tests that create files pass in one fixed time, so every
 * expected file name starts with 20260403130933 and two calls with the same name collide on
 * purpose. Output goes to a string stream, which lets a test also prove that a refused call
 * printed nothing. The time zone and the umask belong to the whole process, so tests that change
 * them put them back.
 */
#include "cmd/migrate/new_migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "pkg/base/fs.h"
#include "testing/testing.h"

namespace tarnix::cli {
namespace {

using ::testing::StartsWith;
using testutil::TempDir;

// 2026-04-03 13:09:33 UTC.
const auto kWhen = std::chrono::system_clock::from_time_t(1775221773);

// The mask 07777 drops the file type bits, so the result compares directly with a value such as
// 0755. A failed stat is recorded without ending the test, and the zeroed struct then yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one scope. The call to umask returns the mask it replaces, which is the only
// way to learn it here, and the destructor puts that one back even when an assertion leaves the
// test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(MigrationTimestamp, FourteenDigitsInUtc) {
  EXPECT_EQ(MigrationTimestamp(kWhen), "20260403130933");
  EXPECT_EQ(MigrationTimestamp(std::chrono::system_clock::from_time_t(0)), "19700101000000");
  // The local zone plays no part: just after midnight in a zone ahead of UTC
  // is still the previous day.
  const char* oldTz = std::getenv("TZ");
  // Copied before setenv runs, because changing the environment may invalidate the pointer from
  // getenv.
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // 2026-04-04 00:30 in Tokyo is 2026-04-03 15:30 UTC.
  EXPECT_EQ(MigrationTimestamp(std::chrono::system_clock::from_time_t(1775230200)),
            "20260403153000");
  // After the change the old pointer is only tested for null, never read. An unset TZ is removed
  // again and not set to an empty string, which is a different setting.
  if (oldTz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(CreateMigrationFile, WritesSkeletonInCleanedPath) {
  // Up block: 13 characters and three newlines; down block: 15 and two, so 16 + 17 = 33.
  EXPECT_EQ(kMigrationSkeleton.size(), 33u);
  struct Case {
    std::string dir;
    std::string wantPath;
  };
  // An empty folder means the current one, and the printed path is the cleaned one: "./"
  // disappears, and "db//pg/../pg/migrations/" becomes "db/pg/migrations".
  const std::vector<Case> cases = {
      {".", "20260403130933_add_x.sql"},
      {"", "20260403130933_add_x.sql"},
      {"./db/sqlite/migrations", "db/sqlite/migrations/20260403130933_add_x.sql"},
      {"db//pg/../pg/migrations/", "db/pg/migrations/20260403130933_add_x.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("folder \"" + c.dir + "\"");
    // Each case needs a fresh folder: the first two lead to the same file, so in a shared one the
    // second would be refused as already existing.
    TempDir tmp;
    testutil::InDir in(tmp.path());
    std::ostringstream out;
    TARNIX_ASSERT_OK(createMigrationFile(c.dir, "add_x", out, kWhen));
    EXPECT_EQ(out.str(), "Created migration: " + c.wantPath + "\n");
    EXPECT_EQ(tmp.Read(c.wantPath), "-- migrate:up\n\n\n-- migrate:down\n\n");
  }
}

TEST(CreateMigrationFile, AbsoluteFolderAndNameWithSpaces) {
  TempDir tmp;
  std::ostringstream out;
  // Spaces are legal in a name and reach the file name unchanged; only a separator or a NUL byte
  // is refused.
  TARNIX_ASSERT_OK(createMigrationFile(tmp.Join("m"), "add users table", out, kWhen));
  const std::string path = tmp.Join("m/20260403130933_add users table.sql");
  EXPECT_EQ(out.str(), "Created migration: " + base::CleanPath(path) + "\n");
  EXPECT_EQ(tmp.Read("m/20260403130933_add users table.sql"), kMigrationSkeleton);
}

TEST(CreateMigrationFile, ModesFollowTheUmask) {
  // With mask 022 the modes stay 755 and 644; with 077 they become 700 and 600. The parent folder
  // "a" is checked too, as it is created on the way to "a/b".
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    // Declared before the temporary folder, so the mask is in force until that folder's destructor
    // has run.
    UmaskGuard guard(mask);
    TempDir tmp;
    std::ostringstream out;
    TARNIX_ASSERT_OK(createMigrationFile(tmp.Join("a/b"), "x", out, kWhen));
    EXPECT_EQ(modeOf(tmp.Join("a")), 0755 & ~mask);
    EXPECT_EQ(modeOf(tmp.Join("a/b")), 0755 & ~mask);
    EXPECT_EQ(modeOf(tmp.Join("a/b/20260403130933_x.sql")), 0644 & ~mask);
  }
}

TEST(CreateMigrationFile, ExistingFileIsNeverTruncated) {
  TempDir tmp;
  const std::string old = "old content that is longer than the skeleton itself\n";
  tmp.Write("20260403130933_x.sql", old);
  // A link at the path, even a dangling one, is not written through either.
  ASSERT_EQ(::symlink(tmp.Join("elsewhere.sql").c_str(), tmp.Join("20260403130933_l.sql").c_str()),
            0);
  std::ostringstream out;
  // "x" meets a regular file and "l" the dangling link. Both must give the same error, although
  // nothing exists behind the link.
  for (const std::string name : {"x", "l"}) {
    base::Status s = createMigrationFile(tmp.path(), name, out, kWhen);
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.error().Message(),
              "migration file already exists: " + tmp.Join("20260403130933_" + name + ".sql"));
  }
  EXPECT_EQ(tmp.Read("20260403130933_x.sql"), old);
  // Had the link been followed, the skeleton would have appeared under this name.
  EXPECT_FALSE(base::PathExists(tmp.Join("elsewhere.sql")));
  EXPECT_EQ(out.str(), "");
}

TEST(CreateMigrationFile, NameThatLeavesItsFileIsRefused) {
  TempDir tmp;
  tmp.Write("m/20260403130933_keep.sql", "keep\n");
  std::ostringstream out;
  // The explicit length keeps the bytes after the NUL; built from the pointer alone, the string
  // would be just "a".
  const std::string nul("a\0b", 3);
  // The first name would give "m/20260403130933_/../20260403130933_keep.sql", which cleans to the
  // existing file. "sub/x" and "x/" show that a separator is refused even without "..".
  for (const std::string& name : {std::string("/../20260403130933_keep"), std::string("../../x"),
                                  std::string("sub/x"), std::string("x/"), nul}) {
    base::Status s = createMigrationFile(tmp.Join("m"), name, out, kWhen);
    ASSERT_FALSE(s.has_value()) << name;
    // The common prefix covers both refusals, the one for a separator and the one for a NUL byte.
    EXPECT_THAT(s.error().Message(), StartsWith("invalid migration name")) << name;
  }
  EXPECT_EQ(tmp.Read("m/20260403130933_keep.sql"), "keep\n");
  EXPECT_FALSE(base::PathExists(tmp.Join("x.sql")));
  EXPECT_EQ(out.str(), "");
}

TEST(CreateMigrationFile, FailuresAreWrapped) {
  TempDir tmp;
  tmp.Write("file", "x");
  std::ostringstream out;

  // A path element that is a file: the folder step fails, nothing written.
  base::Status s = createMigrationFile(tmp.Join("file/sub"), "x", out, kWhen);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), StartsWith("failed to create migrations directory: "));
  // The OS error must still be found through the wrapping message, since callers tell causes apart
  // by it.
  EXPECT_NE(base::As<base::OsError>(s.error()), nullptr);

  // The folder cannot be written to.
  if (::geteuid() != 0) {
    // Skipped for root, whom permission bits do not stop from writing.
    tmp.Write("ro/keep", "");
    ASSERT_EQ(::chmod(tmp.Join("ro").c_str(), 0555), 0);
    // The folder already exists, so the folder step passes and the failure comes from creating the
    // file. EACCES is not EEXIST, hence the general write error.
    s = createMigrationFile(tmp.Join("ro"), "x", out, kWhen);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().Message(), StartsWith("failed to write migration file: "));
    const auto* os = base::As<base::OsError>(s.error());
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->Errno(), EACCES);
    // Write permission is needed again before the entries of this folder can be removed.
    ASSERT_EQ(::chmod(tmp.Join("ro").c_str(), 0755), 0);
  }

  // The target path is a folder: it exists, so nothing is written.
  tmp.Write("20260403130933_d.sql/keep", "");
  s = createMigrationFile(tmp.path(), "d", out, kWhen);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), StartsWith("migration file already exists: "));
  EXPECT_EQ(out.str().find("d.sql"), std::string::npos) << out.str();
}

TEST(RebuildCommand, NamesTheBuildFolderTheProgramLiesIn) {
  struct Case {
    std::string exe, buildDir, cwd, want;
  };
  // Only strings are compared, so none of these folders has to exist. For "/src/out/rel" seen from
  // "/src", the prefix "/src/" is cut and "out/rel" remains. A program in "/src/build/tests" does
  // not lie directly in the build folder, so the default "build" is used.
  for (const Case& c : std::vector<Case>{
           {"/src/build/migrate", "/src/build", "/src", "cmake --build build --target migrate"},
           {"/src/out/rel/migrate", "/src/out/rel", "/src",
            "cmake --build out/rel --target migrate"},
           {"/src/build/migrate", "/src/build/", "/src/build", "cmake --build . --target migrate"},
           {"/src/build/migrate", "/src/build", "/elsewhere",
            "cmake --build /src/build --target migrate"},
           // A folder that only begins like the working folder is not below it.
           {"/src/build/migrate", "/src/build", "/sr", "cmake --build /src/build --target migrate"},
           {"/b/migrate", "/b", "/", "cmake --build b --target migrate"},
           {"/my src/build/migrate", "/my src/build", "/tmp",
            "cmake --build '/my src/build' --target migrate"},
           {"/it's/migrate", "/it's", "/tmp", "cmake --build '/it'\\''s' --target migrate"},
           // Installed, or built elsewhere: the usual folder of a source tree.
           {"/usr/bin/migrate", "/src/build", "/src", "cmake --build build --target migrate"},
           {"/src/build/tests/migrate_x", "/src/build", "/src",
            "cmake --build build --target migrate"},
           {"", "", "/src", "cmake --build build --target migrate"},
       }) {
    EXPECT_EQ(RebuildCommand(c.exe, c.buildDir, c.cwd), c.want) << c.exe << " " << c.cwd;
  }
}

}  // namespace
}  // namespace tarnix::cli
