/*
 * Builds a throwaway directory tree laid out like a postgresql-common client install and asks
 * DirectPgDump which versioned binary may run in place of the wrapper on the path. FakeMachine
 * owns the tree, makes lookups rooted in it and spells the binary path expected back. One test
 * varies the server version against the installed folders. The other starts from a lookup that
 * succeeds and changes one input at a time, where std::nullopt means that the wrapper stays in
 * use.
 */
#include "pkg/driver/postgres/pg_dump_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tarnix::postgres {
namespace {

namespace fs = std::filesystem;

// A machine of its own: postgresql-common's wrapper linked as pg_dump, and
// client binaries of the named versions.
class FakeMachine {
 public:
  explicit FakeMachine(const std::vector<std::string>& versions) {
    fs::create_directories(root() / "usr/share/postgresql-common");
    fs::create_directories(root() / "usr/bin");
    writeProgram(root() / "usr/share/postgresql-common/pg_wrapper");
    // The target is relative to usr/bin, so the link resolves inside the temporary root and not to
    // a wrapper installed on the real machine.
    fs::create_symlink("../share/postgresql-common/pg_wrapper", root() / "usr/bin/pg_dump");
    writeProgram(root() / "usr/bin/not_wrapper");
    for (const std::string& v : versions) {
      fs::create_directories(root() / "usr/lib/postgresql" / v / "bin");
      writeProgram(root() / "usr/lib/postgresql" / v / "bin/pg_dump");
    }
    fs::create_directories(root() / "home");
  }

  fs::path root() const { return fs::path(dir_.path()); }

  PgDumpLookup Lookup(int serverVersion) const {
    PgDumpLookup l;
    l.root = root().native();
    l.onPath = (root() / "usr/bin/pg_dump").native();
    l.serverVersion = serverVersion;
    l.home = (root() / "home").native();
    return l;
  }

  std::string Binary(const std::string& version) const {
    return (root() / "usr/lib/postgresql" / version / "bin/pg_dump").native();
  }

 private:
  static void writeProgram(const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  testutil::TempDir dir_;
};

TEST(DirectPgDumpTest, NewestInstalledBinaryAtLeastTheServersMajor) {
  FakeMachine m({"13", "15", "16", "9.6"});
  // 150004 is major 15: 13 and 9.6 are too old, and of 15 and 16 the newer wins.
  EXPECT_EQ(DirectPgDump(m.Lookup(150004)), m.Binary("16"));
  // 9.6 qualifies here as well, yet 16 wins: versions compare as numbers, since as text "9.6"
  // would sort last.
  EXPECT_EQ(DirectPgDump(m.Lookup(90624)), m.Binary("16"));
  // Only binaries of the server's major or newer can dump it.
  EXPECT_EQ(DirectPgDump(m.Lookup(170000)), std::nullopt);
  // A version folder without pg_dump does not count.
  fs::create_directories(m.root() / "usr/lib/postgresql/18/bin");
  EXPECT_EQ(DirectPgDump(m.Lookup(160002)), m.Binary("16"));
}

TEST(DirectPgDumpTest, WhatTheWrapperReadsKeepsTheWrapper) {
  FakeMachine m({"15"});
  // The baseline: this lookup unchanged picks the direct binary, so a nullopt below comes from the
  // one thing changed.
  ASSERT_EQ(DirectPgDump(m.Lookup(150004)), m.Binary("15"));

  PgDumpLookup unknownServer = m.Lookup(0);
  EXPECT_EQ(DirectPgDump(unknownServer), std::nullopt);

  PgDumpLookup notWrapper = m.Lookup(150004);
  notWrapper.onPath = (m.root() / "usr/bin/not_wrapper").native();
  EXPECT_EQ(DirectPgDump(notWrapper), std::nullopt);

  PgDumpLookup none = m.Lookup(150004);
  none.onPath = "";
  EXPECT_EQ(DirectPgDump(none), std::nullopt);

  PgDumpLookup cluster = m.Lookup(150004);
  cluster.clusterSetting = true;
  EXPECT_EQ(DirectPgDump(cluster), std::nullopt);

  for (const char* arg : {"--cluster", "--cluster=15/main"}) {
    PgDumpLookup withArg = m.Lookup(150004);
    withArg.args = {"--no-comments", arg};
    EXPECT_EQ(DirectPgDump(withArg), std::nullopt) << arg;
  }

  fs::create_directories(m.root() / "etc/postgresql-common");
  std::ofstream(m.root() / "etc/postgresql-common/user_clusters") << "# only comments\n\n";
  EXPECT_EQ(DirectPgDump(m.Lookup(150004)), m.Binary("15"));
  std::ofstream(m.root() / "etc/postgresql-common/user_clusters") << "* * 15 main *\n";
  EXPECT_EQ(DirectPgDump(m.Lookup(150004)), std::nullopt);
  // Removed so that the next refusal can come from .postgresqlrc alone.
  fs::remove(m.root() / "etc/postgresql-common/user_clusters");

  std::ofstream(m.root() / "home/.postgresqlrc") << "15 main app\n";
  EXPECT_EQ(DirectPgDump(m.Lookup(150004)), std::nullopt);
}

}  // namespace
}  // namespace tarnix::postgres
