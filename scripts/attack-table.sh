#!/usr/bin/env bash
# What misbehaving clients cost a channel server at its default bounds, and its well-behaved
# clients. For each attack: serves a 1000000-element record (sorvend-perf record --serve) in a
# process of its own, runs a legitimate sorvend-perf monitor and get against it, measures their
# rates undisturbed, runs sorvend-attack for a bounded time while sampling the server's resident
# memory, and prints one row: the server's peak RSS, the legitimate clients' rates during the
# attack as a fraction of their undisturbed rates just before, and what the server said. A last
# row starts the server with few file descriptors and more idle attacker connections than that,
# then checks that a new client is served once the attacker has gone. Everything runs on
# 127.0.0.1 and stops by itself.
#   scripts/attack-table.sh                      every attack once
#   scripts/attack-table.sh --runs 3             three times, then min/median/max per attack
#   scripts/attack-table.sh --only gets,idle
# Options:
#   --runs N           times the whole table is measured (default 1)
#   --seconds S        seconds each attack lasts (default 10; the held frames get 35, past the
#                      server's 30 s frameTimeout)
#   --baseline S       seconds of undisturbed measurement before each attack (default 4)
#   --only LIST        attacks to run, comma-separated (credit, queue, queue50, gets, held,
#                      bigframe, fields, strings, idle, limits, churn, descriptors)
#   --build-dir DIR    build directory (default build-release; configured as a release build
#                      when it has no CMakeCache.txt)
#   --out DIR          where the logs go (default: a new directory in /tmp)
# Exit status: 0 done, 1 a server could not be started, 2 bad arguments.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=1
seconds=10
baseline=4
only=
build_dir=build-release
out=

usage() { sed -n '2,25s/^# \{0,1\}//p' "$0"; }
need_value() {
  if [ $# -lt 2 ] || [ -z "$2" ]; then
    echo "attack-table.sh: $1 needs a value" >&2
    exit 2
  fi
}
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) need_value "$@"; runs=$2; shift 2 ;;
    --seconds) need_value "$@"; seconds=$2; shift 2 ;;
    --baseline) need_value "$@"; baseline=$2; shift 2 ;;
    --only) need_value "$@"; only=$2; shift 2 ;;
    --build-dir) need_value "$@"; build_dir=$2; shift 2 ;;
    --out) need_value "$@"; out=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "attack-table.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for pair in "runs:$runs" "seconds:$seconds" "baseline:$baseline"; do
  if ! [[ ${pair#*:} =~ ^[0-9]+$ ]] || [ "${pair#*:}" -lt 1 ] || [ "${pair#*:}" -gt 600 ]; then
    echo "attack-table.sh: --${pair%%:*} must be a whole number from 1 to 600 (got ${pair#*:})" >&2
    exit 2
  fi
done
if [ -z "$out" ]; then
  out=$(mktemp -d /tmp/attack-table.XXXXXX)
fi
mkdir -p "$out"

# name | sorvend-attack arguments | seconds (0: --seconds) | descriptor limit of the server (0: as inherited)
rows=(
  "credit|credit --connections 8|0|0"
  "queue|queue --connections 8|0|0"
  "queue50|queue --connections 1 --monitors 50|0|0"
  "gets|gets --connections 4|0|0"
  "held|held --connections 5|35|0"
  "bigframe|bigframe|0|0"
  "fields|fields|0|0"
  "strings|strings|0|0"
  "idle|idle --connections 1100|0|0"
  "limits|limits|0|0"
  "churn|churn|0|0"
  "descriptors|idle --connections 400|0|256"
)
describe() {
  case "$1" in
    credit) echo "8 monitors, credit 2^32-1, never read" ;;
    queue) echo "8 monitors, queueSize=1000, credit 0" ;;
    queue50) echo "50 monitors on 1 connection, queueSize=1000, credit 0, 10 ms apart" ;;
    gets) echo "4 connections, a get every 5 ms, never read" ;;
    held) echo "5 put frames of 256 MiB, all but 4 KiB sent, held" ;;
    bigframe) echo "connections sending request frames over 64 KiB" ;;
    fields) echo "connections sending requests of 257 fields" ;;
    strings) echo "connections sending string[] requests, count = bytes/4" ;;
    idle) echo "1100 idle connections (maxConnections 1000)" ;;
    limits) echo "1 connection asking 10100 channels and 10100 gets" ;;
    churn) echo "connections asking 20000 channels each, then gone" ;;
    descriptors) echo "server with ulimit -n 256, 400 idle connections" ;;
  esac
}
if [ -n "$only" ]; then
  IFS=, read -r -a wanted <<<"$only"
  for w in "${wanted[@]}"; do
    found=no
    for r in "${rows[@]}"; do [ "${r%%|*}" = "$w" ] && found=yes; done
    if [ $found = no ]; then
      echo "attack-table.sh: no attack called $w" >&2
      exit 2
    fi
  done
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=ON >/dev/null
fi
echo "attack-table.sh: building sorvend-perf and sorvend-attack in $build_dir/ ..." >&2
cmake --build "$build_dir" --target sorvend-perf sorvend-attack -j "$(nproc)" >/dev/null
perf=$build_dir/apps/sorvend-perf
attacker=$build_dir/bench/sorvend-attack

# Every process started here, stopped on every way out.
pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
rss_mb() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo 0; }
lines() { wc -l <"$1"; }
# Mean elements per second of the rate reports in lines $2+1..$3 of file $1.
mean_rate() {
  awk -v from="$2" -v to="$3" '
    NR > from && NR <= to {
      for (i = 1; i < NF; i++) if ($i ~ /Elements\/sec$/) {
        p = $i; sub(/Elements\/sec$/, "", p)
        m = p == "kilo" ? 1e3 : p == "mega" ? 1e6 : p == "giga" ? 1e9 : 1
        sum += $(i + 1) * m; n++
      }
    }
    END { if (n) printf "%.0f", sum / n; else print 0 }' "$1"
}
fraction() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# The server's lines from line $2 on, the peer's port taken out, each kind once with its count.
said() {
  tail -n +"$(( $2 + 1 ))" "$1" | grep '^channelServer: ' | sed -E 's/^channelServer: //; s/(from |connection from )127\.0\.0\.1:[0-9]+: ?/\1/' |
    sed -E 's/^closing connection from /closed: /; s/^connection from /conn: /' | cut -c1-90 |
    sort | uniq -c | sort -rn | head -3 | awk '{ n = $1; $1 = ""; printf "%s%dx%s", (NR > 1 ? "; " : ""), n, $0 }'
}

# One row: sets row to "name|rss before|rss peak|monitor fraction|get fraction|outcome". Runs
# in this shell (not a pipeline's), so that the processes it starts are in pids for the trap.
row=
run_row() {
  local name=$1 args=$2 secs=$3 fdlimit=$4 dir=$out/run$5/$1
  [ "$secs" = 0 ] && secs=$seconds
  mkdir -p "$dir"
  local bound=$(( baseline + secs + 40 ))
  if [ "$fdlimit" = 0 ]; then
    "$perf" record --serve --port 0 --size 1000000 --seconds "$bound" >"$dir/server.out" 2>"$dir/server.err" &
  else
    sh -c 'ulimit -n "$1"; shift; exec "$@"' sh "$fdlimit" \
      "$perf" record --serve --port 0 --size 1000000 --seconds "$bound" >"$dir/server.out" 2>"$dir/server.err" &
  fi
  local server=$!
  pids+=("$server")
  local port= t
  for t in $(seq 100); do
    port=$(grep -o 'listening=127\.0\.0\.1:[0-9]*' "$dir/server.out" 2>/dev/null | cut -d: -f2 || true)
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "attack-table.sh: the server for $name did not start; see $dir/server.err" >&2
    exit 1
  fi
  "$perf" monitor --address "127.0.0.1:$port" --seconds "$bound" >"$dir/monitor.out" 2>&1 &
  pids+=($!)
  "$perf" get --address "127.0.0.1:$port" --seconds "$bound" >"$dir/get.out" 2>&1 &
  pids+=($!)

  sleep 2  # connections made, first reports out
  local m0 g0 m1 g1 m2 g2 before peak=0 mark
  m0=$(lines "$dir/monitor.out"); g0=$(lines "$dir/get.out")
  sleep "$baseline"
  m1=$(lines "$dir/monitor.out"); g1=$(lines "$dir/get.out")
  before=$(rss_mb "$server")
  mark=$(lines "$dir/server.err")

  "$attacker" $args --port "$port" --seconds "$secs" >"$dir/attack.out" 2>&1 &
  local attack=$!
  pids+=("$attack")
  local end
  end=$(awk -v t="$(now)" -v s="$secs" 'BEGIN { printf "%.1f", t + s + 15 }')
  while kill -0 "$attack" 2>/dev/null; do
    local r
    r=$(rss_mb "$server")
    [ "$r" -gt "$peak" ] && peak=$r
    if awk -v t="$(now)" -v e="$end" 'BEGIN { exit !(t > e) }'; then
      kill -TERM "$attack" 2>/dev/null || true
    fi
    sleep 0.1
  done
  wait "$attack" 2>/dev/null || true
  m2=$(lines "$dir/monitor.out"); g2=$(lines "$dir/get.out")

  local after=
  if [ "$fdlimit" != 0 ]; then
    # The attacker has gone: a new client must be served.
    sleep 2
    "$perf" get --address "127.0.0.1:$port" --seconds 4 >"$dir/newget.out" 2>&1 &
    pids+=($!)
    wait $! 2>/dev/null || true
    local fresh
    fresh=$(mean_rate "$dir/newget.out" 0 1000000)
    if [ "$fresh" -gt 0 ]; then
      after="; new get after: served ($(awk -v r="$fresh" 'BEGIN { printf "%.0f M/s", r / 1e6 }'))"
    else
      after="; new get after: NOT SERVED"
    fi
  fi
  local outcome
  outcome=$(said "$dir/server.err" "$mark")
  [ -z "$outcome" ] && outcome="nothing said"
  kill -0 "$server" 2>/dev/null || outcome="SERVER DIED; $outcome"
  outcome="$outcome; attacker: $(sed -n 's/^# sorvend-attack [a-z]* //p' "$dir/attack.out" | sed -E 's/ seconds=[0-9.]+//')$after"
  local mf gf
  mf=$(fraction "$(mean_rate "$dir/monitor.out" "$m1" "$m2")" "$(mean_rate "$dir/monitor.out" "$m0" "$m1")")
  gf=$(fraction "$(mean_rate "$dir/get.out" "$g1" "$g2")" "$(mean_rate "$dir/get.out" "$g0" "$g1")")
  stop_all
  row="$name|$before|$peak|$mf|$gf|$outcome"
}

print_table() {
  printf '%-62s | %6s | %8s | %7s | %7s | %s\n' attack "RSS MB" "peak MB" monitor get outcome
  local line name before peak mf gf outcome
  while IFS='|' read -r name before peak mf gf outcome; do
    printf '%-62s | %6s | %8s | %7s | %7s | %s\n' "$name: $(describe "$name")" "$before" "$peak" "$mf" "$gf" "$outcome"
  done
}

results=$out/rows.txt
: >"$results"
for run in $(seq "$runs"); do
  echo "attack-table.sh: run $run of $runs (logs in $out/run$run)" >&2
  : >"$out/run$run.txt"
  for r in "${rows[@]}"; do
    IFS='|' read -r name args secs fdlimit <<<"$r"
    if [ -n "$only" ] && [[ ",$only," != *",$name,"* ]]; then continue; fi
    echo "attack-table.sh:   $name ..." >&2
    run_row "$name" "$args" "$secs" "$fdlimit" "$run"
    echo "$row" >>"$results"
    echo "$row" >>"$out/run$run.txt"
  done
  echo
  echo "run $run: server RSS before the attack and at its peak during it; the legitimate monitor's and get's rate during the attack over their rate just before"
  print_table <"$out/run$run.txt"
done

if [ "$runs" -gt 1 ]; then
  echo
  echo "over $runs runs: min/median/max"
  printf '%-10s | %-14s | %-16s | %-16s\n' attack "peak RSS MB" "monitor fraction" "get fraction"
  for r in "${rows[@]}"; do
    name=${r%%|*}
    grep -q "^$name|" "$results" || continue
    stats() {
      grep "^$name|" "$results" | cut -d'|' -f"$1" | grep -v 'n/a' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR) printf "%s/%s/%s", v[1], v[int((NR + 1) / 2)], v[NR]; else print "n/a" }'
    }
    printf '%-10s | %-14s | %-16s | %-16s\n' "$name" "$(stats 3)" "$(stats 4)" "$(stats 5)"
  done
fi
