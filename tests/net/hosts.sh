# Test hosts on one machine: network namespaces on a private bridge, with per-host link delay
# and partitions. A bash library: source it, then call the functions below.
#
#   source tests/net/hosts.sh
#   hosts_require [--delay] [--partition]   skip (exit 77, one "SKIP:" line) unless namespaces,
#                                           and the tools these options need, are available
#   hosts_create N                          N hosts (1..N) on one bridge; installs the cleanup
#   hosts_ns I                              prints the namespace name of host I
#   hosts_addr I                            prints the address of host I
#   hosts_exec I CMD [ARG...]               runs CMD inside host I, in the foreground
#   hosts_spawn I CMD [ARG...]              starts CMD inside host I in the background and sets
#                                           HOSTS_PID to CMD's own pid (for kill and wait; with
#                                           `hosts_exec ... &`, $! would be a subshell's)
#   hosts_delay I MS [JITTER_MS]            adds MS of delay (each direction) to host I's link,
#                                           or changes it; MS 0 takes the delay path away again
#   hosts_partition I                       drops every frame to and from host I
#   hosts_heal I                            lets host I's frames through again
#   hosts_at_exit CMD                       runs CMD (eval'd) in the cleanup, before the hosts go
#   hosts_cleanup                           ends every process in the hosts, removes the
#                                           namespaces and the temp dir; run from an EXIT trap
#
# Variables set by hosts_create: HOSTS_PREFIX (namespace name prefix, unique per run),
# HOSTS_COUNT, HOSTS_DIR (temp dir for sockets and logs; logs of the delay processes are in it).
# Set before sourcing to change them: HOSTS_SUBNET (first three octets, default 10.77.0; the
# addresses exist only inside these namespaces, none has a route out of them).
#
# Layout: a switch namespace ${HOSTS_PREFIX}sw holds the bridge br0; host I is the namespace
# ${HOSTS_PREFIX}hI with eth0 at HOSTS_SUBNET.I/24, linked by a veth pair to the switch's vI.
# Nothing is made in the machine's own network namespace. A delayed host's vI moves to a bridge
# bdI of its own with a tap taI; a vde hub on taI and a wirefilter between that hub and a second
# tap tbI (on br0) delay the frames both ways. A partition is a bridge-family nftables table in
# the switch that drops every frame whose input or output port is vI, so the host's own stack
# sees silence (as on a cut cable), not local send errors.
#
# hosts_create installs `trap hosts_cleanup EXIT` and turns INT and TERM into an exit; a caller
# that needs an EXIT trap of its own calls hosts_cleanup from it (or uses hosts_at_exit).

HOSTS_SUBNET=${HOSTS_SUBNET:-10.77.0}
HOSTS_PREFIX=
HOSTS_COUNT=0
HOSTS_DIR=
# shellcheck disable=SC2034 # read by the scripts that source this file
HOSTS_PID=
HOSTS_EXIT_COMMANDS=()

hosts_skip() {
  echo "SKIP: test hosts unavailable: $*"
  exit 77
}

hosts_require() {
  local need_delay=0 need_partition=0 arg probe
  for arg in "$@"; do
    case "$arg" in
      --delay) need_delay=1 ;;
      --partition) need_partition=1 ;;
      *) echo "hosts_require: unknown option $arg" >&2; return 2 ;;
    esac
  done
  [ "$(id -u)" -eq 0 ] || hosts_skip "not root (network namespaces need root)"
  command -v ip >/dev/null 2>&1 || hosts_skip "no ip command (install iproute2)"
  probe="hostsprobe$$"
  ip netns add "$probe" >/dev/null 2>&1 || hosts_skip "ip netns add fails here"
  if ! ip -n "$probe" link add br0 type bridge >/dev/null 2>&1; then
    ip netns del "$probe" >/dev/null 2>&1
    hosts_skip "cannot make a bridge inside a network namespace"
  fi
  if [ "$need_delay" -eq 1 ]; then
    if ! command -v vde_switch >/dev/null 2>&1 || ! command -v wirefilter >/dev/null 2>&1; then
      ip netns del "$probe" >/dev/null 2>&1
      hosts_skip "no vde_switch/wirefilter for link delay (scripts/install-deps.sh --net)"
    fi
    if ! ip -n "$probe" tuntap add dev tap0 mode tap >/dev/null 2>&1; then
      ip netns del "$probe" >/dev/null 2>&1
      hosts_skip "cannot make tap devices (link delay needs /dev/net/tun)"
    fi
  fi
  if [ "$need_partition" -eq 1 ]; then
    if ! command -v nft >/dev/null 2>&1; then
      ip netns del "$probe" >/dev/null 2>&1
      hosts_skip "no nft for partitions (scripts/install-deps.sh --net)"
    fi
    if ! ip netns exec "$probe" nft add table bridge probe >/dev/null 2>&1; then
      ip netns del "$probe" >/dev/null 2>&1
      hosts_skip "nftables bridge tables are not available in this kernel"
    fi
  fi
  ip netns del "$probe" >/dev/null 2>&1 || true
  return 0
}

hosts_ns() { echo "${HOSTS_PREFIX}h$1"; }
hosts_addr() { echo "${HOSTS_SUBNET}.$1"; }
hosts_exec() {
  local host=$1
  shift
  ip netns exec "${HOSTS_PREFIX}h${host}" "$@"
}
hosts_spawn() {
  local host=$1
  shift
  ip netns exec "${HOSTS_PREFIX}h${host}" "$@" &
  # shellcheck disable=SC2034
  HOSTS_PID=$!
}
hosts_sw() { ip -n "${HOSTS_PREFIX}sw" "$@"; }
hosts_at_exit() { HOSTS_EXIT_COMMANDS+=("$1"); }

hosts_fail() {
  echo "hosts.sh: $*" >&2
  return 1
}

hosts_create() {
  local count=$1 i ns
  if [ -n "$HOSTS_PREFIX" ]; then
    hosts_fail "hosts_create called twice"
    return 1
  fi
  if ! [[ "$count" =~ ^[0-9]+$ ]] || [ "$count" -lt 1 ] || [ "$count" -gt 250 ]; then
    hosts_fail "hosts_create needs a host count from 1 to 250, not '$count'"
    return 1
  fi
  HOSTS_PREFIX="qh$$-"
  HOSTS_DIR=$(mktemp -d "/tmp/quarn-hosts.$$.XXXXXX")
  trap hosts_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  ip netns add "${HOSTS_PREFIX}sw" || { hosts_fail "cannot add the switch namespace"; return 1; }
  hosts_sw link set lo up
  hosts_sw link add br0 type bridge
  # No STP and no forwarding delay: a port forwards as soon as it is up.
  hosts_sw link set br0 type bridge stp_state 0 forward_delay 0
  hosts_sw link set br0 up
  for ((i = 1; i <= count; i++)); do
    ns="${HOSTS_PREFIX}h$i"
    ip netns add "$ns" || { hosts_fail "cannot add namespace $ns"; return 1; }
    HOSTS_COUNT=$i
    ip -n "$ns" link set lo up
    hosts_sw link add "v$i" type veth peer name eth0 netns "$ns"
    hosts_sw link set "v$i" master br0
    hosts_sw link set "v$i" up
    ip -n "$ns" addr add "$(hosts_addr "$i")/24" dev eth0
    ip -n "$ns" link set eth0 up
  done
  hosts_wait_reachable
}

# Waits (bounded) until host 1 answers ARP from every other host, so the first test packet does
# not race the ports coming up.
hosts_wait_reachable() {
  local i tries
  [ "$HOSTS_COUNT" -ge 2 ] || return 0
  command -v ping >/dev/null 2>&1 || return 0
  for ((i = 2; i <= HOSTS_COUNT; i++)); do
    for ((tries = 0; tries < 50; tries++)); do
      if hosts_exec "$i" ping -c 1 -W 1 -q "$(hosts_addr 1)" >/dev/null 2>&1; then
        break
      fi
    done
  done
}

hosts_delay() {
  local host=$1 ms=$2 jitter=${3:-0} dir delay
  dir="$HOSTS_DIR/vde$host"
  if ! [[ "$ms" =~ ^[0-9]+(\.[0-9]+)?$ ]] || ! [[ "$jitter" =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
    hosts_fail "hosts_delay needs milliseconds as numbers, not '$ms' '$jitter'"
    return 1
  fi
  hosts_delay_stop "$host"
  if [ "$ms" = 0 ] && [ "$jitter" = 0 ]; then
    return 0
  fi
  hosts_sw tuntap add dev "ta$host" mode tap
  hosts_sw tuntap add dev "tb$host" mode tap
  hosts_sw link add "bd$host" type bridge
  hosts_sw link set "bd$host" type bridge stp_state 0 forward_delay 0
  hosts_sw link set "v$host" nomaster
  hosts_sw link set "v$host" master "bd$host"
  hosts_sw link set "ta$host" master "bd$host"
  hosts_sw link set "tb$host" master br0
  hosts_sw link set "bd$host" up
  hosts_sw link set "ta$host" up
  hosts_sw link set "tb$host" up
  mkdir -p "$dir"
  delay=$ms
  [ "$jitter" = 0 ] || delay="$ms+$jitter"
  ip netns exec "${HOSTS_PREFIX}sw" vde_switch --daemon --hub --tap "ta$host" --sock "$dir/sw" \
    --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1 \
    || { hosts_fail "vde_switch for host $host failed (see $dir/switch.log)"; return 1; }
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    [ -S "$dir/sw/ctl" ] && break
    sleep 0.05
  done
  # The shell records its pid, which is also the process group of the pipe, so the cleanup
  # can end the pair by id. wirefilter reads its stdin for commands: sleep keeps it open.
  # shellcheck disable=SC2016 # expanded by the inner sh
  ip netns exec "${HOSTS_PREFIX}sw" setsid -f sh -c \
    'echo $$ >"$1/filter.pgid"; sleep infinity | wirefilter -v "$1/sw:tap://$2" -d "$3"' \
    sh "$dir" "tb$host" "$delay" </dev/null >"$dir/filter.log" 2>&1
  for ((tries = 0; tries < 100; tries++)); do
    [ -s "$dir/filter.pgid" ] && break
    sleep 0.05
  done
  [ -s "$dir/filter.pgid" ] || { hosts_fail "wirefilter for host $host did not start"; return 1; }
  hosts_wait_reachable
}

# Takes host I's delay path away (if there is one) and puts its port back on br0.
hosts_delay_stop() {
  local host=$1 dir filter="" switch="" tries
  local -
  set +e
  dir="$HOSTS_DIR/vde$host"
  [ -d "$dir" ] || return 0
  filter=$(cat "$dir/filter.pgid" 2>/dev/null)
  switch=$(cat "$dir/switch.pid" 2>/dev/null)
  [ -n "$filter" ] && kill -TERM -- "-$filter" 2>/dev/null
  [ -n "$switch" ] && kill -TERM "$switch" 2>/dev/null
  # Bounded wait for both to end; whatever lingers is killed.
  for ((tries = 0; tries < 40; tries++)); do
    { [ -n "$filter" ] && kill -0 "$filter" 2>/dev/null; } \
      || { [ -n "$switch" ] && kill -0 "$switch" 2>/dev/null; } || break
    sleep 0.05
  done
  [ -n "$filter" ] && kill -KILL -- "-$filter" 2>/dev/null
  [ -n "$switch" ] && kill -KILL "$switch" 2>/dev/null
  hosts_sw link del "ta$host" 2>/dev/null
  hosts_sw link del "tb$host" 2>/dev/null
  hosts_sw link del "bd$host" 2>/dev/null
  hosts_sw link set "v$host" master br0 2>/dev/null
  rm -rf "$dir"
  return 0
}

hosts_partition() {
  local host=$1
  ip netns exec "${HOSTS_PREFIX}sw" nft -f - <<EOF
table bridge partition$host {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "v$host" drop
    oifname "v$host" drop
  }
}
EOF
}

hosts_heal() {
  local host=$1
  ip netns exec "${HOSTS_PREFIX}sw" nft delete table bridge "partition$host" 2>/dev/null
  return 0
}

# Pids of every process inside one of this run's namespaces.
hosts_pids() {
  local i
  for ((i = 1; i <= HOSTS_COUNT; i++)); do
    ip netns pids "${HOSTS_PREFIX}h$i" 2>/dev/null
  done
  ip netns pids "${HOSTS_PREFIX}sw" 2>/dev/null
}

hosts_cleanup() {
  local status=$? cmd i tries pids
  local -
  set +e
  trap - EXIT INT TERM
  [ -n "$HOSTS_PREFIX" ] || return "$status"
  for cmd in "${HOSTS_EXIT_COMMANDS[@]}"; do
    eval "$cmd" || true
  done
  HOSTS_EXIT_COMMANDS=()
  for ((i = 1; i <= HOSTS_COUNT; i++)); do
    hosts_delay_stop "$i" 2>/dev/null
  done
  pids=$(hosts_pids)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null
    for ((tries = 0; tries < 50; tries++)); do
      pids=$(hosts_pids)
      [ -z "$pids" ] && break
      sleep 0.1
    done
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  fi
  for ((i = 1; i <= HOSTS_COUNT; i++)); do
    ip netns del "${HOSTS_PREFIX}h$i" 2>/dev/null
  done
  ip netns del "${HOSTS_PREFIX}sw" 2>/dev/null
  [ -n "$HOSTS_DIR" ] && rm -rf "$HOSTS_DIR"
  HOSTS_PREFIX=
  HOSTS_COUNT=0
  HOSTS_DIR=
  return "$status"
}
