#!/usr/bin/env bash
# The "tcp" provider across a link with real delay (manual; needs root): two test hosts in network
# namespaces on a private bridge (tests/net/hosts.sh). Host 1 serves a record
# (sorvend-perf record --serve), host 2 runs the monitor, get and put clients against it, with
# each delay added to host 1's link (so it is the one-way delay between the two hosts), at each
# array size, several runs each; beside them ZeroMQ PUSH/PULL from host 1 to host 2
# (sorvend-link-peer). Prints one line per run and a table of min/median/max rates per case.
#   scripts/delayed-link.sh                              0, 1, 10 ms; 10 .. 1000000 elements; 3 runs
#   scripts/delayed-link.sh --delays 10 --sizes "100000 1000000" --kinds monitor --runs 8
# Options:
#   --delays "MS ..."     one-way delays in milliseconds (default "0 1 10"; 0 is the plain bridge,
#                         without the delay path)
#   --sizes "N ..."       elements per array (default "10 1000 100000 1000000")
#   --kinds "K ..."       of monitor get put zmq (default all four)
#   --runs N              runs of each case (default 3)
#   --seconds S           seconds of each run (default 6)
#   --build-dir DIR       where sorvend-perf and sorvend-link-peer are (default build-release)
#   --perf PATH           the sorvend-perf to run instead (e.g. an older build, for before/after)
#   --out DIR             where logs and results.tsv go (default: a new directory in /tmp)
# A run's rate is the median of its once-a-second reports (for zmq: arrays counted over the run);
# a case's min/median/max are over its runs. Monitor lines also show, near the end of the run,
# the client socket's receive buffer (ss: rb) and the server socket's share of time limited by
# the receive window (rwnd_limited).
# Exit status: 0 every run gave a rate, 1 a run failed, 2 bad arguments, 77 no test hosts here.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

delays="0 1 10"
sizes="10 1000 100000 1000000"
kinds="monitor get put zmq"
runs=3
seconds=6
build_dir=build-release
perf=
out=

usage() { sed -n '2,25s/^# \{0,1\}//p' "$0"; }
need_value() {
  if [ $# -lt 2 ] || [ -z "$2" ]; then
    echo "delayed-link.sh: $1 needs a value" >&2
    exit 2
  fi
}
while [ $# -gt 0 ]; do
  case "$1" in
    --delays) need_value "$@"; delays=$2; shift ;;
    --sizes) need_value "$@"; sizes=$2; shift ;;
    --kinds) need_value "$@"; kinds=$2; shift ;;
    --runs) need_value "$@"; runs=$2; shift ;;
    --seconds) need_value "$@"; seconds=$2; shift ;;
    --build-dir) need_value "$@"; build_dir=$2; shift ;;
    --perf) need_value "$@"; perf=$2; shift ;;
    --out) need_value "$@"; out=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "delayed-link.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for k in $kinds; do
  case "$k" in
    monitor|get|put|zmq) ;;
    *) echo "delayed-link.sh: unknown kind $k" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "delayed-link.sh: --runs needs a count" >&2; exit 2; }
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "delayed-link.sh: --seconds needs whole seconds" >&2; exit 2; }
[[ "$seconds" -ge 3 ]] || { echo "delayed-link.sh: --seconds needs at least 3" >&2; exit 2; }

[ -n "$perf" ] || perf="$root/$build_dir/apps/sorvend-perf"
peer="$root/$build_dir/bench/sorvend-link-peer"
perf=$(readlink -f "$perf")
[ -x "$perf" ] || { echo "delayed-link.sh: no $perf (build first)" >&2; exit 2; }
if [[ " $kinds " == *" zmq "* ]] && [ ! -x "$peer" ]; then
  echo "delayed-link.sh: no $peer (ZeroMQ missing at build time? scripts/install-deps.sh --peers)" >&2
  exit 2
fi
[ -n "$out" ] || out=$(mktemp -d /tmp/delayed-link.XXXXXX)
mkdir -p "$out"
results="$out/results.tsv"
printf 'kind\tdelay_ms\tsize\trun\telementsPerSec\tnote\n' >"$results"

# shellcheck source=tests/net/hosts.sh
source "$root/tests/net/hosts.sh"
hosts_require --delay
hosts_create 2
server=$(hosts_addr 1)
client=$(hosts_addr 2)
port=7311
failed=0
server_pid=

say() { echo "delayed-link: $*"; }

stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
hosts_at_exit stop_server

# Serves a record of $1 elements in host 1 and waits (bounded) until it listens.
start_server() {
  local size=$1 log="$out/server-$2-$1.log" tries
  # Bounded like every run: longer than all the runs of one size can take.
  local bound=$(( (runs * seconds + runs * 20) * 4 + 60 ))
  hosts_spawn 1 "$perf" record --size "$size" --serve --bind "$server" --port "$port" --allow-put \
    --seconds "$bound" >"$log" 2>&1
  server_pid=$HOSTS_PID
  for ((tries = 0; tries < 100; tries++)); do
    grep -q 'listening=' "$log" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  say "the server of $size elements did not start (see $log)"
  return 1
}

# The median rate of a client run from its summary line ("... elementsPerSec min A median B max C").
summary_median() {
  awk -v who="$2" '$1 == "#" && $3 == "summary" && $4 == who {
    for (i = 5; i < NF; i++) if ($i == "median") { print $(i + 1); exit } }' "$1"
}

# The client's receive buffer (rb) and the server's rwnd_limited share of the data connection
# (ss leaves the field out when it is 0).
socket_state() {
  local rb rwnd="" info
  rb=$(hosts_exec 2 ss -tmiHn state established "dst $server:$port" 2>/dev/null \
    | grep -o 'rb[0-9]*' | head -1 | tr -d rb) || true
  info=$(hosts_exec 1 ss -tiHn state established "dst $client" 2>/dev/null) || true
  if [ -n "$info" ]; then
    rwnd=$(grep -o 'rwnd_limited:[0-9]*ms([0-9.]*%)' <<<"$info" | head -1 \
      | sed 's/.*(\(.*\))/\1/') || true
    rwnd=${rwnd:-0%}
  fi
  echo "rb=${rb:-?} rwnd_limited=${rwnd:-?}"
}

run_client() {
  local kind=$1 delay=$2 size=$3 run=$4 log rate note="" pid
  log="$out/$kind-$delay-$size-$run.log"
  case "$kind" in
    monitor | get)
      hosts_spawn 2 timeout -s INT "$((seconds + 30))" "$perf" "$kind" --provider tcp \
        --address "$server:$port" --seconds "$seconds" >"$log" 2>&1
      ;;
    put)
      hosts_spawn 2 timeout -s INT "$((seconds + 30))" "$perf" put --provider tcp \
        --address "$server:$port" --size "$size" --seconds "$seconds" >"$log" 2>&1
      ;;
  esac
  pid=$HOSTS_PID
  if [ "$kind" = monitor ]; then
    # Looked at a second before the end, when the window has had the run to grow.
    sleep "$((seconds - 1))"
    note=$(socket_state)
  fi
  wait "$pid" || true
  case "$kind" in
    monitor) rate=$(summary_median "$log" longArrayMonitor) ;;
    get) rate=$(summary_median "$log" longArrayGet) ;;
    put) rate=$(summary_median "$log" longArrayPut) ;;
  esac
  record_rate "$kind" "$delay" "$size" "$run" "${rate:-}" "$note" "$log"
}

run_zmq() {
  local delay=$1 size=$2 run=$3 log rate pull_pid push_pid
  log="$out/zmq-$delay-$size-$run.log"
  hosts_spawn 2 timeout -s INT "$((seconds + 30))" "$peer" pull --bind "tcp://$client:7400" \
    --size "$size" --seconds "$seconds" >"$log" 2>&1
  pull_pid=$HOSTS_PID
  hosts_spawn 1 timeout -s INT "$((seconds + 30))" "$peer" push --connect "tcp://$client:7400" \
    --size "$size" --seconds "$((seconds + 12))" >"$log.push" 2>&1
  push_pid=$HOSTS_PID
  wait "$pull_pid" || true
  kill -TERM "$push_pid" 2>/dev/null || true
  wait "$push_pid" 2>/dev/null || true
  rate=$(awk '$2 == "sorvend-link-peer" { for (i = 3; i < NF; i++) if ($i == "elementsPerSec") print $(i + 1) }' "$log")
  record_rate zmq "$delay" "$size" "$run" "${rate:-}" "" "$log"
}

record_rate() {
  local kind=$1 delay=$2 size=$3 run=$4 rate=$5 note=$6 log=$7
  if [ -z "$rate" ]; then
    failed=1
    say "$kind delay ${delay}ms size $size run $run: no rate (see $log)"
    rate=NA
  else
    say "$kind delay ${delay}ms size $size run $run: $(awk -v r="$rate" 'BEGIN { printf "%.4g", r }') elements/s $note"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$delay" "$size" "$run" "$rate" "$note" >>"$results"
}

say "sorvend-perf: $perf"
say "logs and results.tsv in $out"
for delay in $delays; do
  hosts_delay 1 "$delay"
  rtt=$(hosts_exec 2 ping -c 5 -i 0.2 -q "$server" 2>/dev/null | awk -F/ '/^rtt/ { print $5 }') || true
  say "one-way delay ${delay} ms: ping round trip ${rtt:-?} ms (average of 5)"
  for size in $sizes; do
    needs_server=0
    for k in $kinds; do [ "$k" = zmq ] || needs_server=1; done
    if [ "$needs_server" -eq 1 ]; then
      start_server "$size" "$delay" || { failed=1; continue; }
    fi
    for kind in $kinds; do
      for ((run = 1; run <= runs; run++)); do
        if [ "$kind" = zmq ]; then
          run_zmq "$delay" "$size" "$run"
        else
          run_client "$kind" "$delay" "$size" "$run"
        fi
      done
    done
    stop_server
  done
done

echo
echo "| kind | one-way delay (ms) | elements | runs | min | median | max (elements/s) |"
echo "|---|---|---|---|---|---|---|"
awk -F'\t' 'NR > 1 && $5 != "NA" { key = $1 "\t" $2 "\t" $3; v[key] = v[key] " " $5; if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
  function fmt(x) { return x >= 1e6 ? sprintf("%.3g M", x / 1e6) : (x >= 1e3 ? sprintf("%.3g k", x / 1e3) : sprintf("%.3g", x)) }
  END {
    for (i = 1; i <= n; i++) {
      key = order[i]; split(key, k, "\t"); m = split(substr(v[key], 2), a, " ")
      for (x = 1; x <= m; x++) for (y = x + 1; y <= m; y++) if (a[y] + 0 < a[x] + 0) { t = a[x]; a[x] = a[y]; a[y] = t }
      med = (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
      printf "| %s | %s | %s | %d | %s | %s | %s |\n", k[1], k[2], k[3], m, fmt(a[1]), fmt(med), fmt(a[m])
    }
  }' "$results"
exit "$failed"
