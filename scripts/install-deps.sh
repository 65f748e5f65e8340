#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: only what is missing is installed. Needs root (or sudo).
# With --bench, also the reference programs of the benchmarks.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libfmt-dev libtomlplusplus-dev
  libcli11-dev libzip-dev libzstd-dev liblzma-dev libcurl4-openssl-dev libre2-dev libidn2-dev nettle-dev
  # packaging (scripts/package-check.sh)
  dpkg-dev file
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  protobuf-compiler libprotobuf-dev python3 python3-protobuf python3-websockets
  openssl tinyproxy microsocks dante-server procps iproute2 curl systemd
  # zip entries compressed by the reference tools
  zstd xz-utils
  # the web server that stands in for the downloaded build, and a WebDAV test suite
  apache2 litmus
  # stand-ins for the Minecraft runtime and the 1C web-server module
  openjdk-17-jdk-headless apache2-dev
)
# References that only the benchmarks run against (bench/downloads_bench.sh,
# bench/tunnel_bench.sh); CI stays without them.
if [ "${1:-}" = "--bench" ]; then
  packages+=(unzip zip iperf3 wrk openssh-server openssh-client socat linux-perf hyperfine)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Daemons from these packages must not start on install: tests start their own instances.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo[@]}" chmod +x /usr/sbin/policy-rc.d
  trap '"${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
