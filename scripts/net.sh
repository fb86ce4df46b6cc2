# shellcheck shell=bash
# Shared helpers of the scripts that start servers for the tests
# (scripts/topology.sh, and through scripts/cluster_lib.sh the cluster
# scripts): free local ports and waits for a condition with a deadline.
# Source this file; it runs nothing.
#
# Several test runs may share the machine, so a port is only ever a guess:
# every caller binds it and, when that fails, picks another one and tries
# again.

# The first port of the kernel's ephemeral range: outgoing connections take
# their local ports from there, so a server port picked at or above it can
# be taken by any client on the machine.
ephemeral_port_start() {
  local low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  [[ "$low" =~ ^[0-9]+$ ]] || low=32768
  echo "$low"
}

# Prints a local TCP port below the ephemeral range that nothing listens on
# right now. Another process can still take it before we bind it, so the
# callers try again on failure.
free_port() {
  local high low=10000 port tries
  high="$(($(ephemeral_port_start) - 1))"
  ((high > low + 1000)) || low=1024
  for tries in $(seq 1000); do
    port=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port in $low-$high" >&2
  return 1
}

# wait_until SECONDS COMMAND [ARG...]: runs the command every 0.1 s until it
# succeeds; returns 1 when it has not succeeded after SECONDS seconds. A
# command that returns 3 says that waiting longer is pointless (the program
# it waits for has ended): the wait then returns 3 at once.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    (($? != 3)) || return 3
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
