#!/bin/bash
# Runs -verify over the converted migration histories of ../shared/corpora/histories,
# each built into a program of its own in a temporary copy of this tree (the
# histories are read from there, never copied into the tree). Needs a
# PostgreSQL server in the PG* variables for the pg histories (pg_virtualenv).
# Prints one block per history: its -verify output, then its exit status.
set -u
src=$(cd "$(dirname "$0")/.." && pwd)
histories=${1:-$src/../shared/corpora/histories}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for corpus in plume river harness hatchet; do
  for dialect in pg sqlite; do
    dir="$histories/$corpus/$dialect"
    [ -d "$dir" ] || continue
    tree="$work/$corpus-$dialect"
    mkdir -p "$tree"
    git -C "$src" archive HEAD | tar -x -C "$tree"
    rm -f "$tree"/db/*/migrations/*.sql
    cp "$dir"/*.sql "$tree/db/$dialect/migrations/"
    [ "$dialect" = pg ] && cp "$src"/db/sqlite/migrations/*.sql "$tree/db/sqlite/migrations/"
    [ "$dialect" = sqlite ] && cp "$src"/db/pg/migrations/*.sql "$tree/db/pg/migrations/"
    echo "== $corpus/$dialect"
    if ! { cmake -S "$tree" -B "$tree/build" -G Ninja >/dev/null &&
           cmake --build "$tree/build" --target migrate >"$tree/build.log" 2>&1; }; then
      echo "build refused the history:"; grep -E "error|refus" "$tree/build.log" | head -5
      continue
    fi
    if [ "$dialect" = pg ]; then
      url="postgres://${PGUSER}@${PGHOST}:${PGPORT}/${corpus}?sslmode=disable"
    else
      url="sqlite:$tree/unused.db"
    fi
    (cd "$tree" && DATABASE_URL="$url" ./build/migrate -verify >"$tree/verify.log" 2>&1)
    status=$?
    grep -v ': up, down, up again: ' "$tree/verify.log"
    echo "exit $status, $(grep -c ': up, down, up again: ' "$tree/verify.log") proven"
  done
done
