#!/usr/bin/env bash
# Times one invocation over a fleet of tenant databases, one env file per
# database, with -jobs 1 and with -jobs 8 (or the counts given), each on
# fresh databases. Not part of the test suite; see bench/README.md.
#
#   bench/jobs.sh                 # 100 databases, -jobs 1 and -jobs 8
#   bench/jobs.sh 20 1 4 8        # 20 databases, three job counts
#
# Uses ./build/migrate (TARNIX_BENCH_BINARY names another binary). Without
# PGHOST in the environment it starts its own throwaway PostgreSQL cluster
# through pg_virtualenv (fsync off).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "${PGHOST:-}" ]]; then
  exec pg_virtualenv -t -o fsync=off "$here/jobs.sh" "$@"
fi
binary="$(realpath "${TARNIX_BENCH_BINARY:-$here/../build/migrate}")"
count="${1:-100}"
shift || true
jobs=("$@")
[[ ${#jobs[@]} -gt 0 ]] || jobs=(1 8)

# shellcheck source=bench/lib.sh
source "$here/lib.sh"

printf '| databases | -jobs | wall time (s) | per database (ms) | exit status |\n'
printf '|---|---|---|---|---|\n'
for n in "${jobs[@]}"; do
  dir="$work/jobs-$n"
  mkdir -p "$dir"
  list=""
  for ((i = 0; i < count; i++)); do
    db="tarnix_bench_jobs${n}_$i"
    databases+=("$db")
    createdb "$db"
    printf 'DATABASE_URL=%s/%s%s\n' "$base" "$db" "$query" >"$dir/.env-$i"
    list+="${list:+,}.env-$i"
  done
  start="$(date +%s.%N)"
  status=0
  (cd "$dir" && "$binary" -jobs "$n" -env "$list" >"$dir/out.log" 2>"$dir/err.log") || status=$?
  end="$(date +%s.%N)"
  python3 -c 'import sys; s, e, c = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]); print("| %d | %s | %.2f | %.1f | %s |" % (c, sys.argv[4], e - s, (e - s) * 1000 / c, sys.argv[5]))' \
    "$start" "$end" "$count" "$n" "$status"
  applied="$(grep -c '^Migrations applied successfully!$' "$dir/out.log" || true)"
  [[ "$applied" -eq "$count" ]] || echo "only $applied of $count runs succeeded (see $dir/err.log)" >&2
done
