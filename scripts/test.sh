#!/usr/bin/env bash
# Runs every test: installs the missing Debian packages (those of the build
# and those of the tests), builds into build/,
# then runs the whole ctest suite against a throwaway PostgreSQL server that
# pg_virtualenv starts for the run and removes afterwards, with a hot standby
# of it and PgBouncer in front of it in session and in transaction pooling
# (scripts/topology.sh), beside a pg_auto_failover cluster with HAProxy
# (scripts/ha_cluster.sh) and beside a Patroni cluster with etcd and HAProxy
# (scripts/patroni_cluster.sh). The server tests are required here
# (TARNIX_REQUIRE_PG=1, TARNIX_REQUIRE_HA=1, TARNIX_REQUIRE_PATRONI=1):
# without a server or a cluster they fail instead of skipping. Then the Debian package is built and
# checked: its files, its dependencies, and the binary of an extracted copy
# (scripts/package.sh). Then the unit tests run once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target runs
# for a bounded time (scripts/checks.sh; TARNIX_FUZZ_SECONDS, default 60).
#
# The work is split into stages, run in order by main(); a new stage is a new
# function added to that list. A stage that needs more packages (clang-16 and
# libclang-rt-16-dev for fuzzing, say) calls `ensure_packages NAME...`
# itself, so only that stage's needs are installed.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=scripts/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# shellcheck source=scripts/net.sh
source "$(dirname "${BASH_SOURCE[0]}")/net.sh"
# shellcheck source=scripts/package.sh
source "$(dirname "${BASH_SOURCE[0]}")/package.sh"

# The packages of the high-availability clusters that the tests run against
# beside the test server: pg_auto_failover's, and Patroni's with etcd (curl
# asks Patroni's REST API while the cluster starts).
TARNIX_HA_PACKAGES=(postgresql-15-auto-failover pg-auto-failover-cli haproxy
  patroni etcd-server curl)

# The build folder gets the tests too, also one that scripts/setup.sh
# configured without them.
export TARNIX_WITH_TESTS=ON

# Every test of the build folder, with its own PostgreSQL cluster, its hot
# standby and its PgBouncers (scripts/topology.sh), a pg_auto_failover
# cluster with HAProxy in front (scripts/ha_cluster.sh) and a Patroni cluster
# (scripts/patroni_cluster.sh). fsync is off because the clusters are thrown
# away. Left to itself pg_virtualenv takes 5432 or
# the next port its own configuration folder has not seen, whatever else
# runs on the machine, so the port is picked here, below the ephemeral
# range; another program can still take it before the server binds it, so a
# cluster that did not come up is tried again on another port, while a
# failing test run is not.
stage_test() {
  ensure_packages "${TARNIX_HA_PACKAGES[@]}"
  log_stage "Running the tests (${TARNIX_JOBS} jobs) against a throwaway PostgreSQL server"
  local started attempt status
  started="$(mktemp)"
  for attempt in 1 2 3; do
    rm -f "$started"
    status=0
    PGPORT="$(free_port)" pg_virtualenv -t -o fsync=off \
      sh -c 'touch "$1" && shift && exec "$@"' sh "$started" \
      "$TARNIX_ROOT/scripts/topology.sh" "$TARNIX_ROOT/scripts/ha_cluster.sh" \
      "$TARNIX_ROOT/scripts/patroni_cluster.sh" \
      env TARNIX_REQUIRE_PG=1 TARNIX_REQUIRE_HA=1 TARNIX_REQUIRE_PATRONI=1 \
      ctest --test-dir "$TARNIX_BUILD_DIR" --output-on-failure -j "$TARNIX_JOBS" --timeout 600 ||
      status=$?
    if [[ "$status" -eq 0 || -e "$started" ]]; then
      rm -f "$started"
      return "$status"
    fi
    echo "The PostgreSQL cluster did not start (attempt $attempt); trying again."
  done
  rm -f "$started"
  die "pg_virtualenv could not start a PostgreSQL cluster"
}

main() {
  stage_install
  stage_install_tests
  stage_build
  stage_test
  stage_package
  stage_sanitize
  stage_fuzz
  log_stage "All tests passed"
}

main "$@"
