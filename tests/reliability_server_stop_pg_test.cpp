// The PostgreSQL server stopped, as in a crash, while a migration's block
// waits for a lock: the run fails with an error, nothing of the migration is
// applied or recorded, and once the server is back the next run applies
// exactly the rest.
//
// The shared test server must stay up for the tests that run beside this
// one, so tests/fixtures/server_stop.sh starts a throwaway cluster of its own
// and stops that one; this test runs the script and asserts that all its
// checks passed. It needs the server packages, so it runs only where a test
// server is configured.
#include <string>

#include "testing/testing.h"
#include "tests/e2e_util.h"

namespace tarnix {
namespace {

using ::testing::HasSubstr;

TEST(PgServerStopTest, ServerStoppedMidBlockLeavesNothingHalfDone) {
  // The script starts a cluster of its own; the shared one only says that
  // the PostgreSQL server packages are there.
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  (void)server;
  testutil::TempDir work;
  testutil::RunResult r = testutil::RunProgram(
      {"/bin/bash", e2e::SourceTree() + "/tests/fixtures/server_stop.sh",
       testutil::MigrateBinary(), work.path()},
      work.path());
  EXPECT_EQ(r.status, 0) << "stdout:\n" << r.out << "stderr:\n" << r.err;
  EXPECT_THAT(r.out, HasSubstr("server_stop: all checks passed\n")) << r.err;
}

}  // namespace
}  // namespace tarnix
