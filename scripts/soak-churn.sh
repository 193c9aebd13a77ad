#!/usr/bin/env bash
# Churn soak of the "tcp" provider: builds the release programs, serves one record in the
# background, runs sorvend-churn against it for each kind (get, put, monitor) and each thing
# re-created (channel, operation), stops the server and prints one table row per run.
#   scripts/soak-churn.sh                          100000 cycles per run, 1000-element record
#   scripts/soak-churn.sh --cycles 20000 --size 100
# Options:
#   --cycles N         re-creations per run (default 100000)
#   --size N           elements of the served record's array (default 1000)
#   --sample-every N   cycles between samples (default: cycles / 100)
#   --order ORDER      how a re-created channel is torn down: operation-first (the operation,
#                      then its channel), channel-first (the channel while its operation is
#                      still there, then the operation), or both (default)
#   --max-seconds S    time bound of each run (default 600)
#   --max-growth PCT   growth after warm-up taken as a leak (default 5)
#   --build-dir DIR    build directory (default build-release)
#   --out DIR          where the logs and JSON files go (default: a new directory in /tmp)
# Exit status: 0 every run completed within --max-growth, 1 a run (or the server) failed,
# 2 bad arguments, 3 every run completed but one grew more than --max-growth.
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=100000
size=1000
sample_every=
order=both
max_seconds=600
max_growth=5
build_dir=build-release
out=

usage() { sed -n '2,20s/^# \{0,1\}//p' "$0"; }
need_value() {
  if [ $# -lt 2 ] || [ -z "$2" ]; then
    echo "soak-churn.sh: $1 needs a value" >&2
    exit 2
  fi
}
while [ $# -gt 0 ]; do
  case "$1" in
    --cycles) need_value "$@"; cycles=$2; shift 2 ;;
    --size) need_value "$@"; size=$2; shift 2 ;;
    --sample-every) need_value "$@"; sample_every=$2; shift 2 ;;
    --order) need_value "$@"; order=$2; shift 2 ;;
    --max-seconds) need_value "$@"; max_seconds=$2; shift 2 ;;
    --max-growth) need_value "$@"; max_growth=$2; shift 2 ;;
    --build-dir) need_value "$@"; build_dir=$2; shift 2 ;;
    --out) need_value "$@"; out=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "soak-churn.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for pair in "cycles:$cycles" "size:$size"; do
  if ! [[ ${pair#*:} =~ ^[0-9]+$ ]] || [ "${pair#*:}" -lt 1 ]; then
    echo "soak-churn.sh: --${pair%%:*} must be a whole number above 0 (got ${pair#*:})" >&2
    exit 2
  fi
done
case "$order" in
  operation-first) orders=(operation-first) ;;
  channel-first) orders=(channel-first) ;;
  both) orders=(operation-first channel-first) ;;
  *) echo "soak-churn.sh: --order must be operation-first, channel-first or both" >&2; exit 2 ;;
esac
if [ -z "$sample_every" ]; then
  sample_every=$(( cycles / 100 > 0 ? cycles / 100 : 1 ))
fi
if [ -z "$out" ]; then
  out=$(mktemp -d /tmp/soak-churn.XXXXXX)
fi
mkdir -p "$out"

bash scripts/install-deps.sh
echo "soak-churn.sh: building sorvend-perf and sorvend-churn in $build_dir/ ..." >&2
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF \
  -DQUARN_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" --target sorvend-perf sorvend-churn -j "$(nproc)" >/dev/null
perf=$build_dir/apps/sorvend-perf
churn=$build_dir/bench/sorvend-churn

# The server runs from here to the end; every way out stops it, and a run in progress. Each
# run is waited for in the background: a trap set here fires at once during a wait, where it
# would wait for a foreground program to end first.
server_pid=
churn_pid=
stop_churn() {
  [ -n "$churn_pid" ] || return 0
  kill -TERM "$churn_pid" 2>/dev/null || true
  wait "$churn_pid" 2>/dev/null || true
  churn_pid=
}
stop_server() {
  [ -n "$server_pid" ] || return 0
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do  # up to 10 s for its tear-down, then no more waiting
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
trap 'stop_churn; stop_server' EXIT
trap 'stop_churn; stop_server; exit 130' INT
trap 'stop_churn; stop_server; exit 143' TERM

server_log=$out/server.log
"$perf" record --serve --port 0 --size "$size" >"$server_log" 2>&1 &
server_pid=$!
address=
for _ in $(seq 1 200); do  # the start line, within 20 s
  address=$(sed -n 's/^# sorvend-perf start .* listening=\([0-9.]*:[0-9]*\).*/\1/p' "$server_log" | head -n 1)
  [ -n "$address" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "soak-churn.sh: the server ended before it listened:" >&2
    cat "$server_log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$address" ]; then
  echo "soak-churn.sh: no start line from the server within 20 s (log: $server_log)" >&2
  exit 1
fi
echo "soak-churn.sh: server pid $server_pid at $address, record of $size elements; logs in $out" >&2

# value KEY MEASURE LOG: KEY=... of the summary line of MEASURE, or "-".
value() {
  awk -v key="$2" -v measure="$1" '
    $1 == "#" && $2 == "sorvend-churn" && $3 == "summary" && $4 == measure {
      for (i = 5; i <= NF; i++) if (index($i, key "=") == 1) { print substr($i, length(key) + 2); found = 1 }
    }
    END { if (!found) print "-" }' "$3"
}
# cycles_done LOG, seconds LOG: from the line that ends a run, done or failed.
cycles_done() {
  sed -n -e 's/^# sorvend-churn done cycles=\([0-9]*\).*/\1/p' \
    -e 's/^# sorvend-churn failed after \([0-9]*\) cycles.*/\1/p' "$1" | head -n 1
}
seconds() {
  sed -n -e 's/^# sorvend-churn done .* elapsed_s=\([0-9.]*\).*/\1/p' \
    -e 's/^# sorvend-churn failed after [0-9]* cycles, \([0-9.]*\) s:.*/\1/p' "$1" | head -n 1
}

rows=()
failed=0
grew=0
for kind in get put monitor; do
  for recreate in channel operation; do
    run_orders=("${orders[@]}")
    [ "$recreate" = operation ] && run_orders=(-)
    for destroy in "${run_orders[@]}"; do
      name=$kind-$recreate
      what="$kind, re-creating the $recreate"
      if [ "$destroy" != - ]; then
        name=$name-$destroy
        what="$what ($destroy)"
      fi
      log=$out/$name.log
      flags=()
      [ "$destroy" = channel-first ] && flags+=(--channel-first)
      echo "soak-churn.sh: $what ..." >&2
      status=0
      "$churn" --address "$address" --kind "$kind" --recreate "$recreate" "${flags[@]}" \
        --cycles "$cycles" --sample-every "$sample_every" --max-seconds "$max_seconds" \
        --server-pid "$server_pid" --json "$out/$name.json" >"$log" 2>&1 &
      churn_pid=$!
      wait "$churn_pid" || status=$?
      churn_pid=
      result=done
      if [ "$status" -ne 0 ]; then
        result="failed($status)"
        failed=1
        grep -E '^# sorvend-churn failed|^sorvend-churn' "$log" >&2 || tail -n 5 "$log" >&2
      fi
      client_growth=$(value client_rss_kB growth_pct "$log")
      server_growth=$(value server_rss_kB growth_pct "$log")
      for g in "$client_growth" "$server_growth"; do
        if [ "$g" != - ] && awk -v g="$g" -v m="$max_growth" 'BEGIN { exit !(g > m) }'; then
          [ "$result" = done ] && result=grew
          grew=1
        fi
      done
      rows+=("$(printf '%-8s %-10s %-16s %8s %7s %9s %9s %5s %7s %9s %6s %7s %8s %-10s' \
        "$kind" "$recreate" "$destroy" "$(cycles_done "$log")" "$(seconds "$log")" \
        "$client_growth" "$(value client_rss_kB per_cycle_B "$log")" \
        "$(value client_fds delta "$log")" "$(value client_threads delta "$log")" \
        "$server_growth" "$(value server_fds delta "$log")" "$(value server_threads delta "$log")" \
        "$(value operations_kept end "$log")" "$result")")
      if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "soak-churn.sh: the server has gone (log: $server_log)" >&2
        failed=1
        break 3
      fi
    done
  done
done
stop_server

echo
echo "churn soak: $cycles cycles per run, record of $size elements, growth from cycle $(( cycles / 10 > 0 ? cycles / 10 : 1 )) to the end"
printf '%-8s %-10s %-16s %8s %7s %9s %9s %5s %7s %9s %6s %7s %8s %-10s\n' \
  kind recreate destroy cycles seconds "client%" "B/cycle" fds threads "server%" "s.fds" "s.thr" "kept" result
for row in "${rows[@]}"; do
  echo "$row"
done
echo "(client% and server%: resident memory growth; fds and threads: change in count; kept: of the"
echo " last 248 destroyed operations, how many are still alive; logs and JSON in $out)"

if [ "$failed" -ne 0 ]; then exit 1; fi
if [ "$grew" -ne 0 ]; then exit 3; fi
exit 0
