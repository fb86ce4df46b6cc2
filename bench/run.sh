#!/usr/bin/env bash
# Builds a Release binary and times the tool against the raw-SQL floor; see
# bench/README.md. Arguments go to bench/bench.py (--help lists them).
#
# Without PGHOST in the environment the run starts its own throwaway
# PostgreSQL cluster through pg_virtualenv (in a temporary folder, with fsync
# off).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "${PGHOST:-}" ]]; then
  exec pg_virtualenv -t -o fsync=off "$here/run.sh" "$@"
fi
exec python3 "$here/bench.py" "$@"
