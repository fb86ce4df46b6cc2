# shellcheck shell=bash
# Shared parts of the scripts that run a command beside a cluster of
# PostgreSQL servers with HAProxy in front (scripts/ha_cluster.sh,
# scripts/patroni_cluster.sh): their messages, the user the cluster runs as,
# psql without the caller's server variables, HAProxy's start on free ports
# and its stop, the stop of programs and servers, the attempts to build the
# cluster and the run of the command. Source it after setting CLUSTER_NAME
# (the prefix of the messages); it defines, and runs nothing else.
#
# The sourcing script defines:
#   start_cluster         builds one attempt of the cluster in $WORK; returns
#                         1, after saying why, when a part does not come up
#   teardown              stops and removes what the attempt started
#   write_haproxy_config  writes $WORK/haproxy.cfg (haproxy_config_head first)
# and sets PG_BIN (the server programs), ROOT (the folder of every attempt),
# WORK (the attempt's folder, empty when there is none), kUser and PASSWORD
# (the test role that logs in through HAProxy).

# shellcheck source=scripts/net.sh
source "$(dirname "${BASH_SOURCE[0]}")/net.sh"

readonly kHost=127.0.0.1

cluster_die() {
  printf '%s: %s\n' "$CLUSTER_NAME" "$*" >&2
  exit 1
}
cluster_note() {
  printf '%s: %s\n' "$CLUSTER_NAME" "$*" >&2
}

# Dies unless PROGRAM is on the PATH, naming the Debian package that has it.
cluster_need() {  # PROGRAM PACKAGE
  command -v "$1" >/dev/null || cluster_die "$1 not found (Debian package $2)"
}

# The cluster runs as postgres when we are root, else as the caller.
# AS_CLUSTER is the prefix that runs a program as that user; setpriv
# replaces itself with the program, so a pid taken of it is the program's
# own.
if [[ "$(id -u)" -eq 0 ]]; then
  CLUSTER_USER=postgres
else
  CLUSTER_USER="$(id -un)"
fi
CLUSTER_GROUP="$(id -gn "$CLUSTER_USER")"
AS_CLUSTER=()
[[ "$(id -un)" == "$CLUSTER_USER" ]] ||
  AS_CLUSTER=(setpriv "--reuid=$CLUSTER_USER" "--regid=$CLUSTER_GROUP" --init-groups)
as_cluster_user() {
  "${AS_CLUSTER[@]}" "$@"
}

# 24 random hex digits, for a password.
random_secret() {
  od -An -N12 -tx1 /dev/urandom | tr -d ' \n'
}

# psql on the server on PORT; no variable of the surrounding server
# (PGHOST, PGPASSWORD, PGSERVICE, ...) reaches it.
cluster_psql() {  # PORT USER DBNAME SQL
  env -u PGPASSWORD -u PGSERVICE -u PGSERVICEFILE -u PGPASSFILE -u PGOPTIONS -u PGDATABASE \
    timeout 20 psql -X -q -At -v ON_ERROR_STOP=1 -h "$kHost" -p "$1" -U "$2" -d "$3" -c "$4"
}

# Returns 0 iff four connections in a row of the test role through HAProxy's
# PROXY_PORT land on one of PORTS. HAProxy takes every server for healthy
# until its first check says otherwise, so one connection that lands right
# proves nothing.
proxy_reaches() {  # PROXY_PORT PORT...
  local proxy="$1" got
  shift
  # shellcheck disable=SC2154  # kUser is the sourcing script's
  for _ in 1 2 3 4; do
    got="$(PGPASSWORD="$PASSWORD" timeout 10 psql -X -q -At -h "$kHost" -p "$proxy" \
      -U "$kUser" -d postgres -c 'SELECT inet_server_port()' 2>/dev/null)" || return 1
    [[ " $* " == *" $got "* ]] || return 1
  done
}

# The global and defaults sections of HAProxy's configuration: TCP, long
# client and server timeouts, short checks, its pid in $WORK/haproxy.pid.
haproxy_config_head() {
  cat <<EOF
global
  maxconn 500
  pidfile $WORK/haproxy.pid

defaults
  mode tcp
  timeout connect 2s
  timeout client 30m
  timeout server 30m
  timeout check 2s
EOF
}

# Starts HAProxy in the background with the configuration that
# write_haproxy_config writes, its output appended to $WORK/haproxy.log.
# When it does not start (a port taken meanwhile), the variables PORT_VAR...
# get other free ports and it is tried again, five times in all; returns 1
# when it never started.
start_haproxy() {  # PORT_VAR...
  local attempt var ports noun=port
  (($# == 1)) || noun=ports
  for attempt in 1 2 3 4 5; do
    write_haproxy_config
    rm -f "$WORK/haproxy.pid"
    haproxy -D -f "$WORK/haproxy.cfg" >>"$WORK/haproxy.log" 2>&1 && return 0
    ports=""
    for var in "$@"; do ports+="${ports:+/}${!var}"; done
    cluster_note "HAProxy did not start on $noun $ports (attempt $attempt)"
    for var in "$@"; do printf -v "$var" '%s' "$(free_port)"; done
  done
  return 1
}

# Sends SIGTERM to PID, and SIGKILL when it has not ended SECONDS later.
stop_pid() {  # PID SECONDS
  kill -TERM "$1" 2>/dev/null
  wait_until "$2" eval "! kill -0 $1 2>/dev/null" || kill -KILL "$1" 2>/dev/null
}

# Stops the HAProxy of the attempt, if it runs.
stop_haproxy() {
  if [[ -s "$WORK/haproxy.pid" ]]; then
    stop_pid "$(cat "$WORK/haproxy.pid")" 10
  fi
  return 0
}

# Stops the server of each data folder DIR... that has one running, at once
# (no checkpoint), as the cluster's user.
stop_servers() {  # DIR...
  local dir
  for dir in "$@"; do
    [[ -s "$dir/postmaster.pid" ]] || continue
    (cd / && as_cluster_user "$PG_BIN/pg_ctl" -D "$dir" -m immediate -w -t 20 stop >/dev/null 2>&1)
  done
  return 0
}

# Prints the last lines of each log of the attempt.
show_logs() {
  local log
  for log in "$WORK"/*.log; do
    [[ -s "$log" ]] || continue
    echo "--- $log (last lines)" >&2
    tail -n 15 "$log" >&2
  done
}

# Removes every attempt's remains when the script ends, however it ends; a
# signal ends it with the signal's usual status.
cluster_cleanup() {
  set +e
  teardown
  rm -rf "$ROOT"
}
cluster_traps() {
  trap cluster_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# Builds the cluster with start_cluster, up to three times: after a failed
# attempt its logs are shown and its remains removed, and the next one
# picks other ports. Dies, naming WHAT, when no attempt succeeds.
build_cluster() {  # WHAT
  local attempt
  for attempt in 1 2 3; do
    start_cluster && return 0
    show_logs
    cluster_note "the cluster did not start (attempt $attempt); building it again on other ports"
    teardown
  done
  cluster_die "$1 did not start"
}

# Runs COMMAND with NAME=VALUE... added to its environment and exits with
# its status; the EXIT trap then takes the cluster down.
run_beside_cluster() {  # NAME=VALUE... -- COMMAND [ARG...]
  local -a vars=()
  while [[ "$1" != -- ]]; do
    vars+=("$1")
    shift
  done
  shift
  local status=0
  env "${vars[@]}" "$@" || status=$?
  exit "$status"
}
