// Helpers shared by the test clusters' handles (ha_cluster.h,
// patroni_cluster.h): host:port pairs from the environment, one-shot
// queries, and waits with a deadline that poll a condition.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "testing/testing.h"

namespace tarnix::testutil {

// The environment variable `name`, "" when unset.
std::string Getenv(const char* name);

// Splits "host:port" at its last colon; false when either part is empty.
bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& port);

// One fresh connection to `dbname` on `server`, closed before returning:
// a node that just went away must not be asked again over a connection
// that was cached. Gives the first column of every row.
base::Result<std::vector<std::string>> QueryOnce(const PgServer& server, const std::string& dbname,
                                                 const std::string& sql);

// Polls `probe` every 100 ms until it succeeds or `timeout` passed; the
// error then says what was waited for and the probe's last error.
template <class T, class F>
base::Result<T> PollUntil(std::chrono::seconds timeout, const std::string& what, F probe) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Result<T> last = base::Errorf("not tried");
  while (true) {
    last = probe();
    if (last) return last;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Errorf("timed out after %ds waiting for %s: %w", static_cast<int>(timeout.count()),
                      what, last.error());
}

// As PollUntil, for a probe that only succeeds or fails.
template <class F>
base::Status PollUntilOk(std::chrono::seconds timeout, const std::string& what, F probe) {
  auto done = PollUntil<bool>(timeout, what, [&]() -> base::Result<bool> {
    TARNIX_RETURN_IF_ERROR(probe());
    return true;
  });
  if (!done) return done.error();
  return {};
}

}  // namespace tarnix::testutil
