#!/usr/bin/env bash
# Runs a command beside the production topologies of the test server: a hot
# standby of it and two PgBouncer instances in front of it, one in session
# and one in transaction pool mode. Meant to run inside pg_virtualenv, whose
# PGHOST, PGPORT, PGUSER and PGPASSWORD name the server:
#
#   pg_virtualenv -t scripts/topology.sh ctest ...
#
# The command gets, on top of the environment it was given:
#   TARNIX_TEST_STANDBY_PORT                the standby, on PGHOST
#   TARNIX_TEST_PGBOUNCER_SESSION_PORT      PgBouncer on 127.0.0.1, session pooling
#   TARNIX_TEST_PGBOUNCER_TRANSACTION_PORT  PgBouncer on 127.0.0.1, transaction pooling
# Both PgBouncers pass every database name through to the server, keep at
# most 2 server connections per database and user, take the PG* user and
# password, and ignore the `options` startup parameter, as production
# set-ups often do. One database name is the exception: tarnix_pool_of_one
# (which a test creates on the server) gets a pool of a single server
# connection from both, the smallest pool a pooler is set up with. Everything started here is stopped and removed when the
# command ends, however it ends; the script exits with the command's status.
set -euo pipefail
# shellcheck source=scripts/net.sh
source "$(dirname "${BASH_SOURCE[0]}")/net.sh"

: "${PGHOST:?run this inside pg_virtualenv (PGHOST is unset)}"
: "${PGPORT:?run this inside pg_virtualenv (PGPORT is unset)}"
: "${PGUSER:?run this inside pg_virtualenv (PGUSER is unset)}"
: "${PGPASSWORD:?run this inside pg_virtualenv (PGPASSWORD is unset)}"
[[ $# -gt 0 ]] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

topology_die() {
  printf 'topology: %s\n' "$*" >&2
  exit 1
}

# One setting of the test server, read through psql.
server_setting() {
  psql -XAtq -d postgres -c "SHOW $1"
}

PRIMARY_DATA="$(server_setting data_directory)" || topology_die "cannot reach the test server"
PRIMARY_HBA="$(server_setting hba_file)"
PRIMARY_IDENT="$(server_setting ident_file)"
# The server programs of the version pg_virtualenv started.
if [[ -n "${PG_CONFIG:-}" && -x "$PG_CONFIG" ]]; then
  PG_BIN="$("$PG_CONFIG" --bindir)"
else
  PG_BIN="$(ls -vd /usr/lib/postgresql/*/bin | tail -n 1)"
fi

# The server runs as the owner of its data folder; so do the standby and the
# PgBouncers (PgBouncer refuses to run as root).
OWNER="$(stat -c %U "$PRIMARY_DATA")"
as_owner() {
  if [[ "$(id -un)" == "$OWNER" ]]; then
    "$@"
  else
    runuser -u "$OWNER" -- "$@"
  fi
}

WORK="$(mktemp -d -t tarnix-topology.XXXXXX)"
chmod 700 "$WORK"
chown "$OWNER" "$WORK"
STANDBY_DATA="$WORK/standby"
STANDBY_STARTED=0
declare -a BOUNCER_PIDFILES=()

cleanup() {
  set +e
  local pidfile pid
  for pidfile in "${BOUNCER_PIDFILES[@]}"; do
    pid="$(cat "$pidfile" 2>/dev/null)"
    [[ -n "$pid" ]] || continue
    kill -TERM "$pid" 2>/dev/null
    wait_until 5 eval "! kill -0 $pid 2>/dev/null"
  done
  if [[ "$STANDBY_STARTED" == 1 ]]; then
    (cd / && as_owner "$PG_BIN/pg_ctl" -D "$STANDBY_DATA" -m immediate -w stop >/dev/null 2>&1)
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Returns 0 once psql can run a query on host $1, port $2.
answers() {
  psql -XAtq -h "$1" -p "$2" -d postgres -c 'SELECT 1' >/dev/null 2>&1
}
wait_ready() {
  wait_until 30 answers "$1" "$2"
}

start_standby() {
  # Through a replication slot: a standby that falls behind while the tests
  # write (each new database is megabytes of WAL) would otherwise find the
  # segments it needs recycled, and stop replaying for good.
  (cd / && as_owner "$PG_BIN/pg_basebackup" -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" \
    -D "$STANDBY_DATA" -R -X stream -C -S "tarnix_standby_$$" --no-sync --checkpoint=fast) ||
    topology_die "pg_basebackup of the test server failed"
  as_owner cp "$PRIMARY_HBA" "$STANDBY_DATA/pg_hba.conf"
  as_owner cp "$PRIMARY_IDENT" "$STANDBY_DATA/pg_ident.conf"
  as_owner mkdir -m 700 "$WORK/standby-socket"
  # A hot standby needs at least the primary's values of these.
  local limits="" name
  for name in max_connections max_worker_processes max_wal_senders max_prepared_transactions \
    max_locks_per_transaction; do
    limits+="$name = $(server_setting "$name")"$'\n'
  done
  local attempt port
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    as_owner tee "$STANDBY_DATA/postgresql.conf" >/dev/null <<EOF
port = $port
listen_addresses = 'localhost'
unix_socket_directories = '$WORK/standby-socket'
hot_standby = on
fsync = off
logging_collector = off
$limits
EOF
    if (cd / && as_owner "$PG_BIN/pg_ctl" -D "$STANDBY_DATA" -l "$WORK/standby.log" -w -t 60 \
      start >/dev/null); then
      STANDBY_STARTED=1
      wait_ready "$PGHOST" "$port" || topology_die "the standby does not answer: $(tail -n 20 "$WORK/standby.log")"
      STANDBY_PORT="$port"
      return 0
    fi
    echo "topology: the standby did not start on port $port (attempt $attempt)" >&2
    tail -n 5 "$WORK/standby.log" >&2 || true
  done
  topology_die "the standby did not start"
}

# Starts PgBouncer in pool mode $1 and sets BOUNCER_PORT to its port.
start_pgbouncer() {
  local mode="$1" dir="$WORK/pgbouncer-$1"
  as_owner mkdir -m 700 "$dir"
  # PgBouncer checks the client's password against this file and logs in to
  # the server with it; a double quote inside is written twice.
  printf '"%s" "%s"\n' "${PGUSER//\"/\"\"}" "${PGPASSWORD//\"/\"\"}" |
    as_owner tee "$dir/userlist.txt" >/dev/null
  local attempt port
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    as_owner tee "$dir/pgbouncer.ini" >/dev/null <<EOF
[databases]
tarnix_pool_of_one = host=$PGHOST port=$PGPORT pool_size=1
* = host=$PGHOST port=$PGPORT

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/userlist.txt
admin_users = $PGUSER
pool_mode = $mode
default_pool_size = 2
min_pool_size = 0
reserve_pool_size = 0
max_client_conn = 500
ignore_startup_parameters = options
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
EOF
    rm -f "$dir/pgbouncer.pid"
    if (cd / && as_owner pgbouncer -d -q "$dir/pgbouncer.ini") && wait_ready 127.0.0.1 "$port"; then
      BOUNCER_PIDFILES+=("$dir/pgbouncer.pid")
      BOUNCER_PORT="$port"
      return 0
    fi
    echo "topology: PgBouncer ($mode pooling) did not start on port $port (attempt $attempt)" >&2
    if [[ -s "$dir/pgbouncer.pid" ]]; then
      local stale
      stale="$(cat "$dir/pgbouncer.pid")"
      kill -TERM "$stale" 2>/dev/null || true
      wait_until 5 eval "! kill -0 $stale 2>/dev/null" || true
    fi
    tail -n 5 "$dir/pgbouncer.log" >&2 || true
  done
  topology_die "PgBouncer ($mode pooling) did not start"
}

start_standby
start_pgbouncer session
SESSION_PORT="$BOUNCER_PORT"
start_pgbouncer transaction
TRANSACTION_PORT="$BOUNCER_PORT"
echo "Topology: standby on $PGHOST:$STANDBY_PORT, PgBouncer on 127.0.0.1:$SESSION_PORT" \
  "(session pooling) and 127.0.0.1:$TRANSACTION_PORT (transaction pooling)"

status=0
env TARNIX_TEST_STANDBY_PORT="$STANDBY_PORT" \
  TARNIX_TEST_PGBOUNCER_SESSION_PORT="$SESSION_PORT" \
  TARNIX_TEST_PGBOUNCER_TRANSACTION_PORT="$TRANSACTION_PORT" \
  "$@" || status=$?
exit "$status"
