#!/usr/bin/env bash
# Installs the missing Debian packages that building and running the binary
# need, builds the binary into build/ and runs the tool once on its default
# SQLite database (./db/sqlite/test.db, created in the repository root with
# all migrations applied). Only the binary is built, and a new build folder
# is configured without the tests, so a first run is quick and needs neither
# GoogleTest nor a PostgreSQL server; scripts/test.sh installs what the tests
# need and builds them.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

stage_run_default() {
  log_stage "Applying the migrations to the default SQLite database"
  cd "$TARNIX_ROOT"
  "$TARNIX_BUILD_DIR/migrate"
}

main() {
  stage_install
  stage_build migrate
  stage_run_default
}

main "$@"
