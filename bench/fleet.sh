#!/usr/bin/env bash
# Times a fleet against its parallel floor: COUNT tenant databases, one env
# file each, with `migrate -jobs JOBS`, against the least raw SQL that does
# the same work JOBS at a time (createdb, one psql per database with the
# migrations' up blocks and the bookkeeping rows, one pg_dump per database);
# then COUNT tenant schemas of one database with TARNIX_TENANT_SCHEMAS,
# against one psql per schema JOBS at a time and one pg_dump. Each side runs
# on fresh databases and schemas. Not part of the test suite; see
# bench/README.md.
#
#   bench/fleet.sh                # 1000 tenants, -jobs 16
#   bench/fleet.sh 200 8
#
# Uses ./build/migrate (TARNIX_BENCH_BINARY names another binary). Without
# PGHOST in the environment it starts its own throwaway PostgreSQL cluster
# through pg_virtualenv (fsync off, room for the connections).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "${PGHOST:-}" ]]; then
  exec pg_virtualenv -t -o fsync=off -o max_connections=300 "$here/fleet.sh" "$@"
fi
binary="$(realpath "${TARNIX_BENCH_BINARY:-$here/../build/migrate}")"
count="${1:-1000}"
jobs="${2:-16}"

# shellcheck source=bench/lib.sh
source "$here/lib.sh"

# The floor's SQL: every up block of the PostgreSQL set, then the
# bookkeeping table with its rows.
python3 - "$here/../db/pg/migrations" >"$work/floor.sql" <<'EOF'
import os, sys
folder = sys.argv[1]
versions = []
for name in sorted(f for f in os.listdir(folder) if f.endswith(".sql")):
    text = open(os.path.join(folder, name)).read()
    up = text.split("-- migrate:up", 1)[1].split("-- migrate:down", 1)[0]
    print(up)
    versions.append(name.split("_", 1)[0])
print("CREATE TABLE schema_migrations (version varchar(128) PRIMARY KEY);")
print("INSERT INTO schema_migrations (version) VALUES %s;" % ", ".join("('%s')" % v for v in versions))
EOF

now() { date +%s.%N; }
row() {
  python3 -c 'import sys; s, e, c = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]); print("| %s | %d | %s | %.2f | %.1f |" % (sys.argv[4], c, sys.argv[5], e - s, (e - s) * 1000 / c))' \
    "$1" "$2" "$count" "$3" "$4"
}

printf '| fleet | tenants | side | wall time (s) | per tenant (ms) |\n'
printf '|---|---|---|---|---|\n'

# Databases, the tool: it creates each database and writes ./db/schema.sql once.
dir="$work/tool-db"
mkdir -p "$dir"
list=""
for ((i = 0; i < count; i++)); do
  db="tarnix_fleet_tool_$i"
  databases+=("$db")
  printf 'DATABASE_URL=%s/%s%s\n' "$base" "$db" "$query" >"$dir/.env-$i"
  list+="${list:+,}.env-$i"
done
start="$(now)"
(cd "$dir" && "$binary" -jobs "$jobs" -env "$list" >out.log 2>err.log) || echo "the tool failed (see $dir/err.log)" >&2
end="$(now)"
row "$start" "$end" "databases" "tool, -jobs $jobs"
applied="$(grep -c '^Migrations applied successfully!$' "$dir/out.log" || true)"
[[ "$applied" -eq "$count" ]] || echo "only $applied of $count databases migrated" >&2

# Databases, the floor.
dir="$work/floor-db"
mkdir -p "$dir"
for ((i = 0; i < count; i++)); do databases+=("tarnix_fleet_floor_$i"); done
start="$(now)"
seq 0 $((count - 1)) | xargs -P "$jobs" -I{} sh -c \
  'createdb tarnix_fleet_floor_{} && psql -q -X -v ON_ERROR_STOP=1 -d tarnix_fleet_floor_{} -f "$1" >/dev/null && pg_dump --schema-only -d tarnix_fleet_floor_{} -f "$2/schema-{}.sql"' \
  sh "$work/floor.sql" "$dir"
end="$(now)"
row "$start" "$end" "databases" "floor, $jobs at a time"

# Schemas of one database, each side in a database of its own.
for side in tool floor; do
  db="tarnix_fleet_${side}_schemas"
  databases+=("$db")
  createdb "$db"
  python3 -c 'import sys; print("".join("CREATE SCHEMA tenant_%d;" % i for i in range(int(sys.argv[1]))))' "$count" |
    psql -q -X -v ON_ERROR_STOP=1 -d "$db" >/dev/null
done
dir="$work/tool-schemas"
mkdir -p "$dir"
printf "DATABASE_URL=%s/%s%s\nTARNIX_TENANT_SCHEMAS=select nspname from pg_namespace where nspname like 'tenant\\\\_%%' order by 1\n" \
  "$base" "tarnix_fleet_tool_schemas" "$query" >"$dir/.env-app"
start="$(now)"
(cd "$dir" && "$binary" -jobs "$jobs" -env .env-app >out.log 2>err.log) || echo "the tool failed (see $dir/err.log)" >&2
end="$(now)"
row "$start" "$end" "schemas" "tool, -jobs $jobs"
applied="$(grep -c '^Migrations applied successfully!$' "$dir/out.log" || true)"
[[ "$applied" -eq "$count" ]] || echo "only $applied of $count schemas migrated" >&2

dir="$work/floor-schemas"
mkdir -p "$dir"
start="$(now)"
seq 0 $((count - 1)) | xargs -P "$jobs" -I{} sh -c \
  'psql -q -X -v ON_ERROR_STOP=1 -d tarnix_fleet_floor_schemas -c "SET search_path = tenant_{}" -f "$1" >/dev/null' \
  sh "$work/floor.sql"
pg_dump --schema-only -d tarnix_fleet_floor_schemas -n "tenant_$((count - 1))" -f "$dir/schema.sql"
end="$(now)"
row "$start" "$end" "schemas" "floor, $jobs at a time"
