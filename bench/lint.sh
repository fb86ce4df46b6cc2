#!/usr/bin/env bash
# Times migrate -lint over generated migrations (1 000 by default), each file
# named on the command line, and the same files as JSON. Needs no database.
# Not part of the test suite; see bench/README.md.
#
#   bench/lint.sh                 # 1 000 migrations, 5 repetitions
#   bench/lint.sh 10000 3         # 10 000 migrations, 3 repetitions
#
# Uses ./build/migrate (TARNIX_BENCH_BINARY names another binary; build it in
# Release for figures worth comparing).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
binary="$(realpath "${TARNIX_BENCH_BINARY:-$here/../build/migrate}")"
count="${1:-1000}"
reps="${2:-5}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Each migration creates a table with an index (new, so harmless), adds a
# column to the table of the migration before it and backfills it (pending
# too, so harmless), and adds a column to the built-in users table; every
# tenth one also indexes that column and fills it in the same transaction:
# a mix of clean statements, warnings and notes, with a function body the
# tokenizer must skip.
python3 - "$work" "$count" <<'PY'
import sys
work, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    up = [f"CREATE TABLE t{i} (id bigint PRIMARY KEY, name text NOT NULL, owner bigint);",
          f"CREATE INDEX t{i}_name_idx ON t{i} (name);",
          f"COMMENT ON TABLE t{i} IS 'table {i}; not a statement';",
          f"CREATE FUNCTION f{i}() RETURNS int LANGUAGE plpgsql AS $$\nBEGIN\n  RETURN {i};\nEND $$;"]
    if i > 0:
        up += [f"ALTER TABLE t{i-1} ADD COLUMN extra{i} text DEFAULT 'x';",
               f"UPDATE t{i-1} SET extra{i} = name WHERE id < 100;"]
    up.append(f"ALTER TABLE users ADD COLUMN c{i} text;")
    if i % 10 == 9:
        up += [f"CREATE INDEX users_c{i}_idx ON users (c{i});",
               f"UPDATE users SET c{i} = email WHERE c{i} IS NULL;"]
    down = [f"DROP FUNCTION f{i}();", f"DROP TABLE t{i};"]
    if i > 0:
        down.append(f"ALTER TABLE t{i-1} DROP COLUMN extra{i};")
    down.append(f"ALTER TABLE users DROP COLUMN c{i};")
    with open(f"{work}/{30000101000000 + i}_m{i}.sql", "w") as f:
        f.write("-- migrate:up\n" + "\n".join(up) + "\n\n-- migrate:down\n" + "\n".join(down) + "\n")
PY
files=("$work"/*.sql)
bytes="$(cat "${files[@]}" | wc -c)"
lines="$(cat "${files[@]}" | wc -l)"

# Median wall time in milliseconds of `reps` runs of the command.
median_ms() {
  local times=()
  for ((r = 0; r < reps; r++)); do
    local start end
    start="$(date +%s%N)"
    "$@" >"$work/out" 2>"$work/err" || [[ $? -eq 5 ]]
    end="$(date +%s%N)"
    times+=("$(((end - start) / 1000))")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m=a[int((NR+1)/2)]; printf "%.1f", m/1000}'
}

text_ms="$(median_ms "$binary" -lint "${files[@]}")"
summary="$(tail -n 1 "$work/out")"
json_ms="$(median_ms "$binary" -lint -format json "${files[@]}")"
findings="$(wc -l <"$work/out")"
rss="n/a"
if [[ -x /usr/bin/time ]]; then
  /usr/bin/time -v "$binary" -lint "${files[@]}" >/dev/null 2>"$work/time" || true
  rss="$(awk -F': ' '/Maximum resident set size/ {printf "%.1f MB", $2/1024}' "$work/time")"
fi
start_ms="$(median_ms "$binary" -version)"

printf '| migrations | bytes | lines | findings | -lint (text) | -lint -format json | per migration | peak memory | binary start |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
python3 -c 'import sys; n=int(sys.argv[1]); t=float(sys.argv[5]); print("| %d | %s | %s | %s | %.1f ms | %s ms | %.3f ms | %s | %s ms |" % (n, sys.argv[2], sys.argv[3], sys.argv[4], t, sys.argv[6], t / n, sys.argv[7], sys.argv[8]))' \
  "$count" "$bytes" "$lines" "$findings" "$text_ms" "$json_ms" "$rss" "$start_ms"
printf '\n%s\n' "$summary"
