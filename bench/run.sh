#!/usr/bin/env bash
# Builds a Release binary and times the tool against the raw-SQL floor; see
# bench/README.md. Arguments go to bench/bench.py (--help lists them).
#
# Without PGHOST in the environment the run starts its own throwaway
# PostgreSQL cluster through pg_virtualenv (in a temporary folder, with fsync
# off, and with the logging collector on, so that the queries of a run can be
# counted from the server's own log).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "${PGHOST:-}" ]]; then
  export TARNIX_BENCH_OWN_CLUSTER=1
  exec pg_virtualenv -t -o fsync=off -o logging_collector=on "$here/run.sh" "$@"
fi
exec python3 "$here/bench.py" "$@"
