#!/usr/bin/env bash
# Runs a command beside a Patroni cluster, the high-availability stack most
# teams run: one etcd node, three PostgreSQL nodes managed by Patroni (one
# leader, two streaming replicas, one of them synchronous) and HAProxy in
# front of them, routing by Patroni's REST checks: one port to the node
# whose /primary answers 200, one to the nodes whose /replica does. The
# leader key lives 8 s and Patroni loops every second, so a failover takes
# about ten seconds. Run as root (the cluster then runs as the postgres
# user) or as the user the cluster should run as:
#
#   scripts/patroni_cluster.sh ctest ...
#
# The command gets, on top of the environment it was given:
#   TARNIX_PATRONI_NODE1..3     the nodes, host:port; node1 starts as leader
#   TARNIX_PATRONI_API1..3      their REST APIs, host:port
#   TARNIX_PATRONI_PGDATA1..3   their data folders
#   TARNIX_PATRONI_PRIMARY      HAProxy's port for the leader, host:port
#   TARNIX_PATRONI_REPLICA      HAProxy's port for the replicas, host:port
#   TARNIX_PATRONI_ETCD         etcd's client URL
#   TARNIX_PATRONI_USER, TARNIX_PATRONI_PASSWORD
#                               the test role: a superuser that logs in with
#                               its password (scram-sha-256)
#   TARNIX_PATRONI_CTL          a program that acts on the cluster as its
#                               user:
#                                 CTL patronictl ARG...  patronictl with the
#                                                        cluster's settings
#                                 CTL kill N             node N crashes: its
#                                                        Patroni and its server
#                                                        are killed (SIGKILL)
#                                 CTL start N            starts node N's
#                                                        Patroni again, in the
#                                                        background
#                                 CTL running N          exits 0 iff node N's
#                                                        Patroni runs
#                                 CTL pg_ctl ARG...      pg_ctl (a server
#                                                        stopped or started by
#                                                        hand in maintenance
#                                                        mode)
#   TARNIX_PATRONI_WORK         the cluster's folder (logs are there)
# Ports are picked below the kernel's ephemeral range; a cluster that does
# not come up is removed and built again on other ports. Everything started
# here, also by the command through TARNIX_PATRONI_CTL, is stopped and
# removed when the command ends, however it ends; the script exits with the
# command's status.
set -euo pipefail
CLUSTER_NAME=patroni_cluster
# shellcheck source=scripts/cluster_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/cluster_lib.sh"

[[ $# -gt 0 ]] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

cluster_need patroni patroni
cluster_need etcd etcd-server
cluster_need haproxy haproxy
cluster_need curl curl
PG_BIN="$(ls -vd /usr/lib/postgresql/*/bin 2>/dev/null | tail -n 1)"
[[ -x "$PG_BIN/postgres" ]] || cluster_die "no PostgreSQL server programs under /usr/lib/postgresql"

readonly kUser=tarnix_patroni
readonly kNodes=3
PASSWORD="$(random_secret)"
# Patroni's own roles log in trusted; it still wants a password to give initdb.
SUPERUSER_PASSWORD="$(random_secret)"
ROOT="$(mktemp -d -t tarnix-patroni.XXXXXX)"
chmod 711 "$ROOT"
WORK=""
ETCD_PID=""

# psql as the cluster's trusted user.
pc_psql() {  # PORT SQL
  cluster_psql "$1" "$CLUSTER_USER" postgres "$2"
}

# The HTTP status of GET PATH on node N's REST API ("000" when it does not
# answer).
api_status() {  # N PATH
  local port_var="API${1}_PORT"
  curl -s -o /dev/null -m 2 -w '%{http_code}' "http://$kHost:${!port_var}$2" 2>/dev/null || true
}

# Writes $WORK/ctl (see TARNIX_PATRONI_CTL above). The pid it records of a
# node is Patroni's own.
write_ctl() {
  local become="${AS_CLUSTER[*]}"
  cat >"$WORK/ctl" <<EOF
#!/bin/sh
# Acts on the Patroni cluster in $WORK as $CLUSTER_USER.
cd '$WORK' || exit 1
as_cluster() {
  exec $become env -i PATH='$PG_BIN:/usr/bin:/bin' LANG=C.UTF-8 HOME='$WORK/home' "\$@"
}
node() {
  case "\${1:-}" in
    1|2|3) ;;
    *) echo "ctl: no node '\${1:-}' (1, 2 or 3)" >&2; exit 2 ;;
  esac
}
running() {
  [ -s "node\$1.patroni.pid" ] && kill -0 "\$(cat "node\$1.patroni.pid")" 2>/dev/null
}
case "\${1:-}" in
  patronictl)
    shift
    as_cluster patronictl -c '$WORK/patronictl.yml' "\$@"
    ;;
  pg_ctl)
    shift
    as_cluster pg_ctl "\$@"
    ;;
  running)
    node "\${2:-}"
    running "\$2"
    ;;
  start)
    node "\${2:-}"
    if running "\$2"; then echo "ctl: node\$2 runs already" >&2; exit 1; fi
    (as_cluster patroni '$WORK/node'"\$2"'.yml') </dev/null >>"node\$2.log" 2>&1 &
    echo \$! >"node\$2.patroni.pid"
    ;;
  kill)
    node "\${2:-}"
    if [ -s "node\$2.patroni.pid" ]; then kill -KILL "\$(cat "node\$2.patroni.pid")" 2>/dev/null; fi
    # The server and every process of it, at once: no checkpoint, no
    # message to the clients, their sockets closed by the kernel.
    if [ -s "node\$2/postmaster.pid" ]; then
      pm="\$(head -n 1 "node\$2/postmaster.pid")"
      kill -KILL "\$pm" \$(ps -o pid= --ppid "\$pm") 2>/dev/null
    fi
    n=0
    while running "\$2" && [ \$n -lt 100 ]; do sleep 0.1; n=\$((n + 1)); done
    ! running "\$2"
    ;;
  *)
    echo "usage: \$0 patronictl ARG... | pg_ctl ARG... | running N | start N | kill N" >&2
    exit 2
    ;;
esac
EOF
  chmod 755 "$WORK/ctl"
}

# Patroni's settings for node N; the cluster-wide ones (bootstrap.dcs) are
# written to etcd by the node that initialises the cluster.
write_node_config() {  # N
  local n="$1" pg_var="NODE${1}_PORT" api_var="API${1}_PORT"
  cat >"$WORK/node$n.yml" <<EOF
scope: tarnix
namespace: /tarnix/
name: node$n
log:
  level: INFO
restapi:
  listen: $kHost:${!api_var}
  connect_address: $kHost:${!api_var}
etcd3:
  hosts: $kHost:$ETCD_PORT
bootstrap:
  dcs:
    ttl: 8
    loop_wait: 1
    retry_timeout: 3
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      remove_data_directory_on_rewind_failure: true
      remove_data_directory_on_diverged_timelines: true
      use_slots: true
      parameters:
        fsync: 'off'
        max_connections: 100
        max_wal_senders: 10
        max_replication_slots: 10
        wal_keep_size: 128MB
        hot_standby: 'on'
  initdb:
  - encoding: UTF8
  - data-checksums
  - auth-local: trust
  - auth-host: trust
  pg_hba:
  - local all all trust
  - host all $kUser $kHost/32 scram-sha-256
  - host all all $kHost/32 trust
  - host replication all $kHost/32 trust
postgresql:
  listen: $kHost:${!pg_var}
  connect_address: $kHost:${!pg_var}
  data_dir: $WORK/node$n
  bin_dir: $PG_BIN
  pgpass: $WORK/home/pgpass$n
  use_unix_socket: true
  authentication:
    superuser:
      username: $CLUSTER_USER
      password: '$SUPERUSER_PASSWORD'
    replication:
      username: $CLUSTER_USER
      password: '$SUPERUSER_PASSWORD'
  parameters:
    unix_socket_directories: '$WORK/sock'
tags:
  nofailover: false
  noloadbalance: false
  clonefrom: false
  nosync: false
EOF
}

write_patronictl_config() {
  cat >"$WORK/patronictl.yml" <<EOF
scope: tarnix
namespace: /tarnix/
etcd3:
  hosts: $kHost:$ETCD_PORT
EOF
}

# HAProxy asks each node's REST API: /primary answers 200 on the leader
# only, /replica on a running replica only. The sessions of a node that
# stops passing are cut.
write_haproxy_config() {
  local n pg_var api_var
  {
    haproxy_config_head
    local section
    for section in primary replica; do
      local port_var="${section^^}_PORT"
      cat <<EOF

listen $section
  bind $kHost:${!port_var}
  option httpchk
  http-check send meth GET uri /$section
  http-check expect status 200
  default-server inter 300ms fall 1 rise 1 on-marked-down shutdown-sessions
EOF
      for n in $(seq "$kNodes"); do
        pg_var="NODE${n}_PORT"
        api_var="API${n}_PORT"
        echo "  server node$n $kHost:${!pg_var} check port ${!api_var}"
      done
    done
  } >"$WORK/haproxy.cfg"
}

# Stops and removes what the current attempt started: every Patroni first
# (so none reacts to the others going), then their servers, etcd and HAProxy.
teardown() {
  set +e
  [[ -n "$WORK" && -d "$WORK" ]] || return 0
  local n
  for n in $(seq "$kNodes"); do
    [[ -s "$WORK/node$n.patroni.pid" ]] && kill -KILL "$(cat "$WORK/node$n.patroni.pid")" 2>/dev/null
  done
  for n in $(seq "$kNodes"); do stop_servers "$WORK/node$n"; done
  stop_haproxy
  if [[ -n "$ETCD_PID" ]]; then
    stop_pid "$ETCD_PID" 10
    ETCD_PID=""
  fi
  rm -rf "$WORK"
  WORK=""
}

cluster_traps

# Returns 3 when etcd or a started Patroni has ended, so a wait stops at once.
started_alive() {
  local n
  [[ -n "$ETCD_PID" ]] && { kill -0 "$ETCD_PID" 2>/dev/null || return 3; }
  for n in "$@"; do
    "$WORK/ctl" running "$n" || return 3
  done
}

etcd_up() {
  started_alive || return
  [[ "$(curl -s -m 2 "http://$kHost:$ETCD_PORT/health" 2>/dev/null)" == *'"health":"true"'* ]]
}

# Returns 0 once node N's REST API answers 200 on PATH.
api_is() {  # N PATH
  started_alive "$1" || return
  [[ "$(api_status "$1" "$2")" == 200 ]]
}

# Returns 0 once both replicas stream and one of them is synchronous.
replicas_ready() {
  started_alive 1 2 3 || return
  api_is 2 /replica && api_is 3 /replica || return 1
  api_is 2 /sync || api_is 3 /sync
}

start_cluster() {
  WORK="$(mktemp -d "$ROOT/cluster.XXXXXX")"
  chmod 700 "$WORK"
  mkdir -p "$WORK/home" "$WORK/sock"
  chown -R "$CLUSTER_USER:$CLUSTER_GROUP" "$WORK"
  local n ports
  ETCD_PORT="$(free_port)"
  ETCD_PEER_PORT="$(free_port)"
  PRIMARY_PORT="$(free_port)"
  REPLICA_PORT="$(free_port)"
  for n in $(seq "$kNodes"); do
    printf -v "NODE${n}_PORT" '%s' "$(free_port)"
    printf -v "API${n}_PORT" '%s' "$(free_port)"
  done
  ports="$ETCD_PORT $ETCD_PEER_PORT $PRIMARY_PORT $REPLICA_PORT $NODE1_PORT $NODE2_PORT $NODE3_PORT $API1_PORT $API2_PORT $API3_PORT"
  if [[ "$(printf '%s\n' $ports | sort -u | wc -l)" != 10 ]]; then
    cluster_note "the same port was picked twice"
    return 1
  fi
  write_ctl
  write_patronictl_config
  for n in $(seq "$kNodes"); do write_node_config "$n"; done
  chown "$CLUSTER_USER:$CLUSTER_GROUP" "$WORK"/*.yml

  (cd "$WORK" && exec "${AS_CLUSTER[@]}" etcd --name etcd0 --data-dir "$WORK/etcd" \
    --listen-client-urls "http://$kHost:$ETCD_PORT" --advertise-client-urls "http://$kHost:$ETCD_PORT" \
    --listen-peer-urls "http://$kHost:$ETCD_PEER_PORT" \
    --initial-advertise-peer-urls "http://$kHost:$ETCD_PEER_PORT" \
    --initial-cluster "etcd0=http://$kHost:$ETCD_PEER_PORT" --unsafe-no-fsync) \
    </dev/null >>"$WORK/etcd.log" 2>&1 &
  ETCD_PID=$!
  wait_until 30 etcd_up || { cluster_note "etcd did not start on port $ETCD_PORT"; return 1; }

  "$WORK/ctl" start 1
  wait_until 90 api_is 1 /primary ||
    { cluster_note "node1 did not become the leader on port $NODE1_PORT"; return 1; }
  # The test role before the replicas copy the leader.
  pc_psql "$NODE1_PORT" "CREATE ROLE $kUser LOGIN SUPERUSER PASSWORD '$PASSWORD'" >/dev/null ||
    { cluster_note "cannot create the test role on node1"; return 1; }
  "$WORK/ctl" start 2
  "$WORK/ctl" start 3
  wait_until 120 replicas_ready ||
    { cluster_note "the replicas did not start streaming ($NODE2_PORT, $NODE3_PORT)"; return 1; }

  start_haproxy PRIMARY_PORT REPLICA_PORT || return 1
  wait_until 30 proxy_reaches "$PRIMARY_PORT" "$NODE1_PORT" ||
    { cluster_note "HAProxy on port $PRIMARY_PORT does not reach node1"; return 1; }
  wait_until 30 proxy_reaches "$REPLICA_PORT" "$NODE2_PORT" "$NODE3_PORT" ||
    { cluster_note "HAProxy on port $REPLICA_PORT does not reach the replicas"; return 1; }
  return 0
}

build_cluster "the Patroni cluster"
echo "Patroni cluster: etcd on $kHost:$ETCD_PORT, nodes on $kHost:$NODE1_PORT (leader)," \
  "$kHost:$NODE2_PORT, $kHost:$NODE3_PORT, HAProxy on $kHost:$PRIMARY_PORT (primary)" \
  "and $kHost:$REPLICA_PORT (replicas)"

run_beside_cluster TARNIX_PATRONI_NODE1="$kHost:$NODE1_PORT" TARNIX_PATRONI_NODE2="$kHost:$NODE2_PORT" \
  TARNIX_PATRONI_NODE3="$kHost:$NODE3_PORT" \
  TARNIX_PATRONI_API1="$kHost:$API1_PORT" TARNIX_PATRONI_API2="$kHost:$API2_PORT" \
  TARNIX_PATRONI_API3="$kHost:$API3_PORT" \
  TARNIX_PATRONI_PGDATA1="$WORK/node1" TARNIX_PATRONI_PGDATA2="$WORK/node2" \
  TARNIX_PATRONI_PGDATA3="$WORK/node3" \
  TARNIX_PATRONI_PRIMARY="$kHost:$PRIMARY_PORT" TARNIX_PATRONI_REPLICA="$kHost:$REPLICA_PORT" \
  TARNIX_PATRONI_ETCD="http://$kHost:$ETCD_PORT" \
  TARNIX_PATRONI_USER="$kUser" TARNIX_PATRONI_PASSWORD="$PASSWORD" \
  TARNIX_PATRONI_CTL="$WORK/ctl" TARNIX_PATRONI_WORK="$WORK" \
  -- "$@"
