#!/usr/bin/env bash
# Runs a command beside a high-availability PostgreSQL cluster: a
# pg_auto_failover monitor, two nodes (a primary and its hot standby) and
# HAProxy in front of them, routing every new connection to the node that
# accepts writes. Health checks are shortened, so a failover takes about ten
# seconds. Run as root (the cluster then runs as the postgres user) or as
# the user the cluster should run as:
#
#   scripts/ha_cluster.sh ctest ...
#
# The command gets, on top of the environment it was given:
#   TARNIX_HA_NODE1, TARNIX_HA_NODE2   the nodes, host:port; node1 starts as
#                                      the primary
#   TARNIX_HA_PROXY                    HAProxy, host:port
#   TARNIX_HA_MONITOR                  the monitor, host:port (user
#                                      autoctl_node, database pg_auto_failover,
#                                      no password)
#   TARNIX_HA_PGDATA1, TARNIX_HA_PGDATA2  the nodes' data folders
#   TARNIX_HA_USER, TARNIX_HA_PASSWORD the test role: a superuser that logs in
#                                      with its password (scram-sha-256)
#   TARNIX_HA_AUTOCTL                  a program that runs pg_autoctl as the
#                                      cluster's user, in the cluster's
#                                      environment: `$TARNIX_HA_AUTOCTL perform
#                                      switchover --pgdata DIR`; with
#                                      `--background LOG ARG...` first it starts
#                                      `pg_autoctl ARG...` detached, its output
#                                      appended to LOG, and returns at once (to
#                                      start a stopped node again:
#                                      `--background LOG run --pgdata DIR`)
#   TARNIX_HA_WORK                     the cluster's folder (logs are there)
# Ports are picked below the kernel's ephemeral range; a cluster that does
# not come up (a port taken meanwhile, a slow start) is removed and built
# again on other ports. Everything started here, also by the command through
# TARNIX_HA_AUTOCTL, is stopped and removed when the command ends, however it
# ends; the script exits with the command's status.
set -euo pipefail
CLUSTER_NAME=ha_cluster
# shellcheck source=scripts/cluster_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/cluster_lib.sh"

[[ $# -gt 0 ]] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

cluster_need pg_autoctl pg-auto-failover-cli
cluster_need haproxy haproxy
# The server programs of the PostgreSQL version that has the extension.
PG_BIN=""
for control in /usr/share/postgresql/*/extension/pgautofailover.control; do
  [[ -e "$control" ]] || continue
  version="$(basename "$(dirname "$(dirname "$control")")")"
  [[ -x "/usr/lib/postgresql/$version/bin/postgres" ]] && PG_BIN="/usr/lib/postgresql/$version/bin"
done
[[ -n "$PG_BIN" ]] || cluster_die "no PostgreSQL with the pgautofailover extension (Debian package postgresql-15-auto-failover)"

readonly kUser=tarnix_ha
PASSWORD="$(random_secret)"
ROOT="$(mktemp -d -t tarnix-ha.XXXXXX)"
chmod 711 "$ROOT"
WORK=""
declare -a PIDS=()

# Writes $WORK/autoctl, which runs pg_autoctl as the cluster's user with a
# home and XDG folders of the cluster's own and nothing else of the caller's
# environment.
write_autoctl() {
  local runner="${AS_CLUSTER[*]}"
  cat >"$WORK/autoctl" <<EOF
#!/bin/sh
# pg_autoctl as $CLUSTER_USER in the environment of the cluster in $WORK.
cd '$WORK' || exit 1
run() {
  exec $runner env -i PATH='$PG_BIN:/usr/bin:/bin' LANG=C.UTF-8 HOME='$WORK/home' \\
    XDG_CONFIG_HOME='$WORK/home/config' XDG_DATA_HOME='$WORK/home/data' \\
    XDG_RUNTIME_DIR='$WORK/home/run' XDG_CACHE_HOME='$WORK/home/cache' \\
    XDG_STATE_HOME='$WORK/home/state' pg_autoctl "\$@"
}
if [ "\${1:-}" = --background ]; then
  log="\$2"
  shift 2
  (run "\$@") </dev/null >>"\$log" 2>&1 &
  exit 0
fi
run "\$@"
EOF
  chmod 755 "$WORK/autoctl"
}

# Starts `pg_autoctl ARG...` in the background, its output in LOG.
autoctl_background() {  # LOG ARG...
  local log="$1"
  shift
  "$WORK/autoctl" "$@" </dev/null >>"$log" 2>&1 &
  PIDS+=($!)
}

# The monitor's view: "name:reported:assigned" of each node, by node id.
cluster_states() {
  cluster_psql "$MONITOR_PORT" autoctl_node pg_auto_failover \
    "SELECT string_agg(nodename || ':' || reportedstate || ':' || goalstate, ' ' ORDER BY nodeid)
       FROM pgautofailover.node" 2>/dev/null
}

# Returns 3 when one of the programs started in the background has ended,
# so a wait for it stops at once.
background_alive() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null || return 3
  done
}

# Returns 0 once the monitor's extension answers.
monitor_up() {
  background_alive || return
  cluster_psql "$MONITOR_PORT" autoctl_node pg_auto_failover 'SELECT count(*) FROM pgautofailover.node' \
    >/dev/null 2>&1
}

# Returns 0 iff the monitor reports exactly STATE... (as cluster_states
# prints it).
cluster_is() {
  background_alive || return
  [[ "$(cluster_states)" == "$*" ]]
}

# Returns 0 once the server on PORT answers a query as the cluster's user.
answers() {
  cluster_psql "$1" "$CLUSTER_USER" postgres 'SELECT 1' >/dev/null 2>&1
}

# HAProxy's health check logs in as the cluster's user (trusted on the
# nodes) and asks `SHOW transaction_read_only`: only a node that answers
# "off" (a primary that accepts writes) gets connections, and the sessions of
# a node that stops being one are cut.
write_haproxy_config() {
  local hex params startup query
  hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
  params="$(hex user)00$(hex "$CLUSTER_USER")00$(hex database)00$(hex postgres)0000"
  startup="$(printf '%08x' $((8 + ${#params} / 2)))00030000$params"
  query="$(hex 'SHOW transaction_read_only')00"
  query="51$(printf '%08x' $((4 + ${#query} / 2)))$query"
  {
    haproxy_config_head
    cat <<EOF

listen primary
  bind $kHost:$PROXY_PORT
  option tcp-check
  tcp-check connect
  tcp-check send-binary $startup
  # AuthenticationOk
  tcp-check expect binary 520000000800000000
  tcp-check send-binary $query
  # a DataRow of one column, "off"
  tcp-check expect binary 440000000d0001000000036f6666
  tcp-check send-binary 5800000004
  default-server inter 300ms fall 1 rise 1 on-marked-down shutdown-sessions
  server node1 $kHost:$NODE1_PORT check
  server node2 $kHost:$NODE2_PORT check
EOF
  } >"$WORK/haproxy.cfg"
}

# Stops and removes what the current attempt started.
teardown() {
  set +e
  [[ -n "$WORK" && -d "$WORK" ]] || return 0
  local dir pid pidfile
  stop_haproxy
  for dir in "$WORK/node2" "$WORK/node1" "$WORK/monitor"; do
    [[ -d "$dir" ]] || continue
    timeout 30 "$WORK/autoctl" stop --pgdata "$dir" --immediate >/dev/null 2>&1
  done
  for pid in "${PIDS[@]}"; do
    wait_until 20 eval "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null
  done
  # A node a test started again through TARNIX_HA_AUTOCTL, or a server
  # whose pg_autoctl is gone: stop what is left by its pid files.
  for pidfile in $(find "$WORK/home/run" -name pg_autoctl.pid 2>/dev/null); do
    pid="$(head -n 1 "$pidfile")"
    [[ "$pid" =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null
  done
  stop_servers "$WORK/node2" "$WORK/node1" "$WORK/monitor"
  PIDS=()
  rm -rf "$WORK"
  WORK=""
}

cluster_traps

# Builds the whole cluster once; returns 1 (after saying why) when a part
# of it does not come up in time.
start_cluster() {
  WORK="$(mktemp -d "$ROOT/cluster.XXXXXX")"
  chmod 700 "$WORK"
  mkdir -p "$WORK/home"
  chown -R "$CLUSTER_USER" "$WORK"
  write_autoctl
  MONITOR_PORT="$(free_port)"
  NODE1_PORT="$(free_port)"
  NODE2_PORT="$(free_port)"
  PROXY_PORT="$(free_port)"
  if [[ "$(printf '%s\n' "$MONITOR_PORT" "$NODE1_PORT" "$NODE2_PORT" "$PROXY_PORT" | sort -u | wc -l)" != 4 ]]; then
    cluster_note "the same port was picked twice"
    return 1
  fi

  autoctl_background "$WORK/monitor.log" create monitor --pgdata "$WORK/monitor" \
    --pgport "$MONITOR_PORT" --hostname "$kHost" --auth trust --no-ssl --run
  wait_until 90 monitor_up || { cluster_note "the monitor did not start on port $MONITOR_PORT"; return 1; }
  local setting
  for setting in "pgautofailover.node_considered_unhealthy_timeout = '3s'" \
    "pgautofailover.health_check_period = '1s'" "pgautofailover.health_check_timeout = '1s'" \
    "pgautofailover.health_check_retry_delay = '500ms'" \
    "pgautofailover.primary_demote_timeout = '5s'" "fsync = off"; do
    cluster_psql "$MONITOR_PORT" "$CLUSTER_USER" postgres "ALTER SYSTEM SET $setting" >/dev/null ||
      { cluster_note "cannot set $setting on the monitor"; return 1; }
  done
  cluster_psql "$MONITOR_PORT" "$CLUSTER_USER" postgres 'SELECT pg_reload_conf()' >/dev/null

  local monitor_url="postgres://autoctl_node@$kHost:$MONITOR_PORT/pg_auto_failover?sslmode=disable"
  autoctl_background "$WORK/node1.log" create postgres --pgdata "$WORK/node1" --pgport "$NODE1_PORT" \
    --hostname "$kHost" --listen "$kHost" --auth trust --no-ssl --name node1 --monitor "$monitor_url" --run
  wait_until 120 cluster_is "node1:single:single" ||
    { cluster_note "node1 did not start on port $NODE1_PORT: $(cluster_states)"; return 1; }
  wait_until 30 answers "$NODE1_PORT" || { cluster_note "node1 does not answer"; return 1; }
  # The test role and its pg_hba.conf line, before node2's base backup
  # copies both.
  cluster_psql "$NODE1_PORT" "$CLUSTER_USER" postgres \
    "CREATE ROLE $kUser LOGIN SUPERUSER PASSWORD '$PASSWORD'" >/dev/null &&
    cluster_psql "$NODE1_PORT" "$CLUSTER_USER" postgres "ALTER SYSTEM SET fsync = off" >/dev/null &&
    as_cluster_user sed -i "1i host all \"$kUser\" $kHost/32 scram-sha-256" "$WORK/node1/pg_hba.conf" &&
    cluster_psql "$NODE1_PORT" "$CLUSTER_USER" postgres 'SELECT pg_reload_conf()' >/dev/null ||
    { cluster_note "cannot set up the test role on node1"; return 1; }

  autoctl_background "$WORK/node2.log" create postgres --pgdata "$WORK/node2" --pgport "$NODE2_PORT" \
    --hostname "$kHost" --listen "$kHost" --auth trust --no-ssl --name node2 --monitor "$monitor_url" --run
  wait_until 180 cluster_is "node1:primary:primary node2:secondary:secondary" ||
    { cluster_note "node2 did not join on port $NODE2_PORT: $(cluster_states)"; return 1; }

  start_haproxy PROXY_PORT || return 1
  wait_until 30 proxy_reaches "$PROXY_PORT" "$NODE1_PORT" && return 0
  cluster_note "HAProxy on port $PROXY_PORT does not reach node1"
  return 1
}

build_cluster "the high-availability cluster"
echo "HA cluster: monitor on $kHost:$MONITOR_PORT, node1 (primary) on $kHost:$NODE1_PORT," \
  "node2 on $kHost:$NODE2_PORT, HAProxy on $kHost:$PROXY_PORT"

run_beside_cluster TARNIX_HA_NODE1="$kHost:$NODE1_PORT" TARNIX_HA_NODE2="$kHost:$NODE2_PORT" \
  TARNIX_HA_PROXY="$kHost:$PROXY_PORT" TARNIX_HA_MONITOR="$kHost:$MONITOR_PORT" \
  TARNIX_HA_PGDATA1="$WORK/node1" TARNIX_HA_PGDATA2="$WORK/node2" \
  TARNIX_HA_USER="$kUser" TARNIX_HA_PASSWORD="$PASSWORD" \
  TARNIX_HA_AUTOCTL="$WORK/autoctl" TARNIX_HA_WORK="$WORK" \
  -- "$@"
