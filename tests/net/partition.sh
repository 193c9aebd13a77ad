#!/usr/bin/env bash
# A client cut off from its server and let through again, across hosts made of network
# namespaces on one bridge (tests/net/hosts.sh): host 1 serves two records (one the monitor and
# the get read, one the put writes), host 2 runs a monitor, host 3 a get and a put. Host 2 is
# partitioned for PARTITION_SECONDS (nftables drops its frames), then healed. Checks:
#   - both ends say so, once each: the monitor's "closing connection to ... (heartbeatTimeout)"
#     and the server's "closing connection from <host 2> ... (heartbeatTimeout)";
#   - the server dropped host 2's connection before the partition healed;
#   - after healing the monitor is connected again, and reports data, within the bound;
#   - the channel went DISCONNECTED and CONNECTED once each; the get and the put on host 3 saw
#     nothing of it; no "error first=" line anywhere, every program ends cleanly (exit 0), the
#     monitor's first values never go back;
#   - every namespace and process the run made is gone at the end.
# Prints the timings (to report, to reconnect and to data after healing). Bounded: under two
# minutes. Skips (exit 77, a "SKIP:" line) where namespaces or nftables are not available.
#
#   tests/net/partition.sh [--perf PATH]   PATH: the sorvend-perf to run (build/apps/...)
# Environment: PARTITION_SECONDS (default 6), RESUME_BOUND (seconds from healing to the
# connection made again, default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."

perf=build/apps/sorvend-perf
while [ $# -gt 0 ]; do
  case "$1" in
    --perf) perf=$2; shift ;;
    -h|--help) sed -n '2,20s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "partition.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
partition_seconds=${PARTITION_SECONDS:-6}
resume_bound=${RESUME_BOUND:-3}

# shellcheck source=tests/net/hosts.sh
source tests/net/hosts.sh
hosts_require --partition
[ -x "$perf" ] || { echo "partition.sh: no $perf (build first, or give --perf)" >&2; exit 1; }
perf=$(realpath "$perf")

fail() {
  echo "FAIL: $*"
  for f in "$HOSTS_DIR"/*.out "$HOSTS_DIR"/*.err; do
    [ -s "$f" ] || continue
    echo "--- $(basename "$f") (last lines)"
    tail -n 15 "$f"
  done
  exit 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# wait_for SECONDS CONDITION...: polls the condition every 0.1 s; false when time runs out.
wait_for() {
  local limit=$1 tries
  shift
  for ((tries = 0; tries < limit * 10; tries++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
count() { grep -c -e "$2" "$1" 2>/dev/null || true; }
has() { [ "$(count "$1" "$2")" -ge "${3:-1}" ]; }
# True once process $1 has ended (a zombie waiting to be reaped counts as ended).
ended() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

hosts_create 3
# `on I CMD... &` runs CMD in host I in the background with $! its own pid: the subshell that
# `&` forks becomes `ip netns exec`, which becomes CMD (a subshell running hosts_exec stays a
# shell of its own, and a signal to it would not reach CMD). Only with `&`: it execs.
on() {
  local ns
  ns=$(hosts_ns "$1")
  shift
  exec ip netns exec "$ns" "$@"
}
server=$(hosts_addr 1)
mon=$HOSTS_DIR/monitor
srv=$HOSTS_DIR/server
backstop=100  # seconds: every program ends by itself even if this script is killed hard

# Host 1: the record the monitor and the get read, and one the put writes (so that the
# monitor's values come from one writer only and can be checked for order).
on 1 "$perf" record --name readRecord --size 1000 --delay 0.001 --serve --bind "$server" \
  --port 7311 --seconds "$backstop" >"$srv.out" 2>"$srv.err" &
server_pid=$!
on 1 "$perf" record --name putRecord --size 1000 --delay 1 --serve --bind "$server" \
  --port 7312 --allow-put --seconds "$backstop" >"$HOSTS_DIR/putserver.out" \
  2>"$HOSTS_DIR/putserver.err" &
putserver_pid=$!
listening() { hosts_exec 2 bash -c ": >/dev/tcp/$server/$1" 2>/dev/null; }
wait_for 10 listening 7311 || fail "the server on host 1 does not listen on 7311"
wait_for 10 listening 7312 || fail "the server on host 1 does not listen on 7312"

on 2 "$perf" monitor --address "$server:7311" --channel readRecord --seconds "$backstop" \
  >"$mon.out" 2>"$mon.err" &
monitor_pid=$!
on 3 "$perf" get --address "$server:7311" --channel readRecord --seconds "$backstop" \
  >"$HOSTS_DIR/get.out" 2>"$HOSTS_DIR/get.err" &
get_pid=$!
on 3 "$perf" put --address "$server:7312" --channel putRecord --size 1000 --delay 0.001 \
  --seconds "$backstop" >"$HOSTS_DIR/put.out" 2>"$HOSTS_DIR/put.err" &
put_pid=$!

report=' monitors/sec '
wait_for 20 has "$mon.out" "$report" 2 || fail "the monitor on host 2 reports nothing"
wait_for 20 has "$HOSTS_DIR/get.out" 'Elements/sec' 2 || fail "the get on host 3 reports nothing"
wait_for 20 has "$HOSTS_DIR/put.out" 'Elements/sec' 2 || fail "the put on host 3 reports nothing"

client_line="tcp provider: closing connection to $server:7311: nothing heard for .* (heartbeatTimeout)"
server_line="channelServer: closing connection from $(hosts_addr 2):[0-9]*: nothing heard for .* (heartbeatTimeout)"
from_host2() {
  hosts_exec 1 ss -Htn state established "( sport = :7311 and dst $(hosts_addr 2) )" | grep -c . || true
}
[ "$(from_host2)" -ge 1 ] || fail "no connection from host 2 on the server before the partition"
get_reports=$(count "$HOSTS_DIR/get.out" 'Elements/sec')
put_reports=$(count "$HOSTS_DIR/put.out" 'Elements/sec')

echo "partitioning host 2 (the monitor) for $partition_seconds s"
cut_at=$(now)
hosts_partition 2
wait_for 15 has "$mon.err" "$client_line" || fail "the monitor did not report the silent server"
client_report=$(since "$cut_at")
wait_for 15 has "$srv.err" "$server_line" || fail "the server did not report the silent client"
server_report=$(since "$cut_at")
none_from_host2() { [ "$(from_host2)" -eq 0 ]; }
wait_for 5 none_from_host2 || fail "the server still holds host 2's connection"
dropped=$(since "$cut_at")
left=$(awk -v p="$partition_seconds" -v s="$(since "$cut_at")" 'BEGIN { d = p - s; print (d > 0 ? d : 0) }')
sleep "$left"
reports_before_heal=$(count "$mon.out" "$report")
heal_at=$(now)
hosts_heal 2
echo "healed after $(awk -v a="$cut_at" -v b="$heal_at" 'BEGIN { printf "%.1f", b - a }') s"
wait_for 15 has "$mon.err" "tcp provider: connected to $server:7311 again after" \
  || fail "the monitor did not connect again after the partition healed"
reconnected=$(since "$heal_at")
wait_for 15 has "$mon.out" "$report" $((reports_before_heal + 1)) \
  || fail "the monitor reports no data after the partition healed"
data_again=$(since "$heal_at")
wait_for 15 has "$mon.out" "$report" $((reports_before_heal + 3)) \
  || fail "the monitor stopped reporting after the partition healed"
# Host 3 went on meanwhile.
[ "$(count "$HOSTS_DIR/get.out" 'Elements/sec')" -gt $((get_reports + partition_seconds / 2)) ] \
  || fail "the get on host 3 stalled during host 2's partition"
[ "$(count "$HOSTS_DIR/put.out" 'Elements/sec')" -gt $((put_reports + partition_seconds / 2)) ] \
  || fail "the put on host 3 stalled during host 2's partition"

# Every program ends cleanly on SIGTERM: the clients first, so that none sees its server go.
stop() {
  local name var pid status
  for name in "$@"; do
    var=${name}_pid
    kill -TERM "${!var}" 2>/dev/null || true
  done
  for name in "$@"; do
    var=${name}_pid
    pid=${!var}
    status=0
    wait_for 15 ended "$pid" || fail "$name did not end on SIGTERM"
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "$name ended with status $status"
  done
}
stop monitor get put
stop server putserver

# What the run said.
[ "$(count "$mon.err" "$client_line")" -eq 1 ] || fail "the monitor said the loss more than once"
[ "$(count "$srv.err" "$server_line")" -eq 1 ] || fail "the server said the loss more than once"
[ "$(count "$mon.out" 'longArrayMonitor message channelStateChange')" -eq 2 ] \
  || fail "the monitor's channel changed state other than twice (DISCONNECTED, CONNECTED)"
for f in get put; do
  if grep -q -e 'heartbeatTimeout' -e 'lost' -e 'channelStateChange' \
    "$HOSTS_DIR/$f.out" "$HOSTS_DIR/$f.err"; then
    fail "the $f on host 3 saw host 2's partition"
  fi
done
if grep -l 'error first=' "$HOSTS_DIR"/*.out; then fail "a client saw inconsistent data"; fi
awk '{ for (i = 1; i < NF; i++) if ($i == "first") { v = $(i + 1) + 0; if (n++ && v < last) bad = 1; last = v } }
     END { exit bad }' "$mon.out" || fail "the monitor's first values went back"

echo "time to report the silent server (monitor, host 2): $client_report s"
echo "time to report the silent client (server, host 1):  $server_report s"
echo "server had dropped host 2's connection after:       $dropped s"
echo "connected again after healing:                      $reconnected s"
echo "monitor data reported again after healing:          $data_again s (reports once a second)"
awk -v r="$reconnected" -v b="$resume_bound" 'BEGIN { exit !(r <= b) }' \
  || fail "connected again only $reconnected s after healing (bound $resume_bound s)"

prefix=$HOSTS_PREFIX
hosts_cleanup
if ip netns list | grep -q "^$prefix"; then fail "namespaces left behind: $(ip netns list | grep "^$prefix")"; fi
for pid in "$monitor_pid" "$get_pid" "$put_pid" "$server_pid" "$putserver_pid"; do
  if kill -0 "$pid" 2>/dev/null; then echo "FAIL: process $pid left behind"; exit 1; fi
done
echo "PASS: partition reported at both ends, data flowing again, nothing left behind"
