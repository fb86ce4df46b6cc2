#!/usr/bin/env bash
# Installs the missing Debian packages, builds the project into build/ and
# runs the tool once on its default SQLite database (./db/sqlite/test.db,
# created in the repository root with all migrations applied).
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
  stage_build
  stage_run_default
}

main "$@"
