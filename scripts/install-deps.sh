#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages this project needs that are not installed yet.
#   scripts/install-deps.sh            compiler, cmake and the libraries for build and tests
#   scripts/install-deps.sh --fuzz     also clang with libFuzzer (fuzz targets)
#   scripts/install-deps.sh --peers    also ZeroMQ (the benchmark's peer system)
#   scripts/install-deps.sh --tidy     also clang, clang-tidy and clang-format (the code checks)
#   scripts/install-deps.sh --net      also iproute2, nftables, vde2 and ping (test hosts in
#                                      network namespaces: tests/net/hosts.sh)
# Works as root or through sudo; otherwise prints the exact command to run and exits 1.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev libasio-dev libcli11-dev
          nlohmann-json3-dev)
for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    --peers) packages+=(libzmq3-dev) ;;
    --tidy) packages+=(clang clang-tidy clang-format) ;;
    --net) packages+=(iproute2 nftables vde2 iputils-ping) ;;
    -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo=(sudo)
else
  echo "install-deps.sh: missing packages: ${missing[*]}" >&2
  echo "install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "install-deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "install-deps.sh: apt-get failed; the command was:" >&2
  echo "  ${sudo[*]} apt-get install -y ${missing[*]}" >&2
  exit 1
fi
