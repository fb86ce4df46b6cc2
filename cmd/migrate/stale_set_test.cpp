/*
 * Checks how a built-in set of migrations is compared with a folder on disk, and how the outcome
 * is worded. The comparison tests embed kSet, lay out real files in a temporary folder and look at
 * the three name lists, or at the empty optional or the error that comes back instead. The
 * remaining tests need no disk: one words hand-made differences, the other picks the folder from
 * an env configuration. Only the constant kSet is shared, so the tests can run in any order.
 */
#include "cmd/migrate/stale_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "pkg/tarnix/driver.h"
#include "testing/testing.h"

namespace tarnix::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::TempDir;

// The built-in side of both comparison tests. The one-letter bodies let a test change a file's
// text with or without changing its size.
constexpr std::array<base::EmbeddedFile, 3> kSet{{
    {"20260101000000_a.sql", "-- migrate:up\nA\n"},
    {"20260102000000_b.sql", "-- migrate:up\nB\n"},
    {"20260103000000_c.sql", "-- migrate:up\nC\n"},
}};

TEST(CompareWithFolder, NamesEveryKindOfDifference) {
  base::EmbedFS set(kSet);
  TempDir dir;
  dir.Write("m/20260101000000_a.sql", "-- migrate:up\nA\n");
  dir.Write("m/20260102000000_b.sql", "-- migrate:up\nB edited\n");
  dir.Write("m/20260104000000_d.sql", "-- migrate:up\nD\n");
  // Written last but expected first in notBuiltIn, so the list has to follow the names and not the
  // order of creation.
  dir.Write("m/20260100000000_early.sql", "-- migrate:up\n");
  // Not migration files: the build embeds *.sql only.
  dir.Write("m/README.md", "notes\n");
  dir.Write("m/20260105000000_e.sql.orig", "x\n");
  // A folder whose own name ends in .sql: neither it nor the file inside may turn up in
  // notBuiltIn.
  dir.Write("m/sub.sql/x.sql", "x\n");

  base::Result<std::optional<SetDifference>> diff = CompareWithFolder(set, dir.Join("m"));
  ASSERT_TRUE(diff.has_value()) << diff.error().Message();
  // Two layers are unwrapped: the outer result says whether the reading worked, the inner optional
  // whether there was a folder to compare.
  ASSERT_TRUE(diff->has_value());
  const SetDifference& d = **diff;
  EXPECT_EQ(d.folder, dir.Join("m"));
  EXPECT_THAT(d.notBuiltIn, ElementsAre("20260100000000_early.sql", "20260104000000_d.sql"));
  EXPECT_THAT(d.changed, ElementsAre("20260102000000_b.sql"));
  EXPECT_THAT(d.notOnDisk, ElementsAre("20260103000000_c.sql"));
  EXPECT_FALSE(d.empty());

  // The same files: no difference. No folder (not a source tree): nothing
  // to compare, no error.
  dir.Write("same/20260101000000_a.sql", "-- migrate:up\nA\n");
  dir.Write("same/20260102000000_b.sql", "-- migrate:up\nB\n");
  dir.Write("same/20260103000000_c.sql", "-- migrate:up\nC\n");
  diff = CompareWithFolder(set, dir.Join("same"));
  ASSERT_TRUE(diff.has_value() && diff->has_value());
  EXPECT_TRUE((*diff)->empty());
  diff = CompareWithFolder(set, dir.Join("absent"));
  ASSERT_TRUE(diff.has_value());
  EXPECT_FALSE(diff->has_value());
  // A plain file in the folder's place counts as no folder: an empty optional, not an error.
  dir.Write("file", "");
  diff = CompareWithFolder(set, dir.Join("file"));
  ASSERT_TRUE(diff.has_value());
  EXPECT_FALSE(diff->has_value());
}

// A built-in name on disk that is no regular file fails the comparison, which
// the run only warns about, instead of blocking on a named pipe or reading a
// device without end; an edit that keeps the file's size is still found.
TEST(CompareWithFolder, ReadsOnlyRegularFiles) {
  base::EmbedFS set(kSet);
  TempDir dir;
  dir.Write("m/20260101000000_a.sql", "-- migrate:up\nX\n");  // same size, other text
  dir.Write("m/20260102000000_b.sql", "-- migrate:up\nB\n");
  base::Result<std::optional<SetDifference>> diff = CompareWithFolder(set, dir.Join("m"));
  ASSERT_TRUE(diff.has_value() && diff->has_value());
  EXPECT_THAT((*diff)->changed, ElementsAre("20260101000000_a.sql"));

  const std::string pipe = dir.Join("m/20260103000000_c.sql");
  // Opening a pipe for reading waits for a writer, and none ever comes here, so a comparison that
  // opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  diff = CompareWithFolder(set, dir.Join("m"));
  ASSERT_FALSE(diff.has_value());
  EXPECT_EQ(diff.error().Message(), pipe + " is not a regular file");
  // The name has to be free again, since symlink fails on a path that exists.
  ASSERT_EQ(::unlink(pipe.c_str()), 0);
  // The link leads to a device that never reports an end of file. The expected message names the
  // link in the folder, not its target.
  ASSERT_EQ(::symlink("/dev/zero", pipe.c_str()), 0);
  diff = CompareWithFolder(set, dir.Join("m"));
  ASSERT_FALSE(diff.has_value());
  EXPECT_EQ(diff.error().Message(), pipe + " is not a regular file");
}

TEST(StaleWarning, NamesTheFilesAndSaysToRebuild) {
  SetDifference d{.folder = "db/sqlite/migrations",
                  .notBuiltIn = {"2_x.sql"},
                  .changed = {"1_a.sql"},
                  .notOnDisk = {}};
  // A kind without files gets no clause: notOnDisk is empty, so only two clauses appear, joined by
  // a semicolon.
  EXPECT_EQ(StaleWarning(d),
            "Warning: this binary was built from other migrations than db/sqlite/migrations holds "
            "(not built in: 2_x.sql; changed since the build: 1_a.sql); rebuild the binary to "
            "apply the files there: runs apply only what is built in");
  d = SetDifference{.folder = "m", .notOnDisk = {}};
  // Twelve names, 0.sql to 11.sql, are two above the limit of ten, hence "and 2 more" after 9.sql.
  for (int i = 0; i < 12; ++i) d.notOnDisk.push_back(std::to_string(i) + ".sql");
  EXPECT_EQ(StaleWarning(d),
            "Warning: this binary was built from other migrations than m holds (built in but not "
            "in the folder: 0.sql, 1.sql, 2.sql, 3.sql, 4.sql, 5.sql, 6.sql, 7.sql, 8.sql, 9.sql "
            "and 2 more); rebuild the binary to apply the files there: runs apply only what is "
            "built in");
}

TEST(MigrationFolderOf, EnvFileFolderElseTheDialectsFolder) {
  const std::string_view pg = LookupDialect("postgres")->migrations.sourceFolder;
  const std::string_view lite = LookupDialect("sqlite3")->migrations.sourceFolder;
  EXPECT_EQ(MigrationFolderOf(EnvConfig{}, pg), "db/pg/migrations");
  EXPECT_EQ(MigrationFolderOf(EnvConfig{}, lite), "db/sqlite/migrations");
  // A folder set in the env configuration wins over the dialect's own.
  EXPECT_EQ(MigrationFolderOf(EnvConfig{.MigrationsDir = "x/m"}, pg), "x/m");
}

}  // namespace
}  // namespace tarnix::cli
