// Test fixtures shared by the tests of the front end and of the built
// binary: a test that works in a fresh temporary folder, and a test against
// the PostgreSQL test server with a folder of its own. Each test gets its
// own folder (and makes its own databases), so the tests run in parallel.
#pragma once

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tarnix::testutil {

// A test whose working directory is a fresh temporary folder, tmp_, for its
// whole run.
class InTempDirTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  InDir in_{tmp_.path()};
};

// A test against the PostgreSQL test server: skipped without one (failed
// when TARNIX_REQUIRE_PG=1). server_ holds the server's connection facts and
// dir_ is a fresh folder for the test's files and runs of the binary. A test
// that needs more set-up overrides SetUpWithServer, which runs only once the
// server is there.
class PgServerTest : public ::testing::Test {
 protected:
  void SetUp() final {
    TARNIX_REQUIRE_PG_OR_SKIP(server);
    server_ = server;
    SetUpWithServer();
  }
  virtual void SetUpWithServer() {}

  PgServer server_;
  TempDir dir_;
};

}  // namespace tarnix::testutil
