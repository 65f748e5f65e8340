#!/usr/bin/env bash
# Builds qvx and runs it with a throw-away home directory: version, help of a
# command, a configuration change and the option listing. Extra arguments are
# passed to one more qvx call at the end (e.g. `bash scripts/demo.sh get server`).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target qvx -j "$(nproc)" >/dev/null

qvx=$PWD/build/dev/client/qvx
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
unset XDG_CONFIG_HOME XDG_CACHE_HOME

run() { printf '\n$ qvx %s\n' "$*"; "$qvx" "$@" || printf '(exit status %d)\n' "$?"; }
run --version
run help publish
run set heartbeat_timeout 60
run options
[ $# -gt 0 ] && run "$@"
printf '\nConfiguration written to %s, log to %s\n' \
  "$home/.config/quorvex/client.toml" "$home/.cache/quorvex/client.log"
