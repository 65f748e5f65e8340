#!/usr/bin/env bash
# The main job on one machine, over TLS as users run it: builds qvx and the test
# server, starts the test server with a throw-away certificate and a local web
# server, points a fresh client.toml at the server (trusting the certificate
# through the configuration's trusted_root), publishes the web server with
# `qvx publish http`, fetches a page through the published address with curl,
# shows `qvx ls`, and stops every process it started. Every command that the user
# would type is printed before it runs. Runs with a throw-away home directory.
#
#   bash scripts/demo.sh            # QVX_JOBS=<n> caps the build's parallel jobs (3)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QVX_JOBS:-3}

say() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }

say "Installing the Debian packages the build needs (only what is missing)"
bash scripts/install-deps.sh

say "Building qvx and the test server with $jobs parallel jobs (the first build takes 10-20 minutes; later ones reuse ccache)"
show cmake --preset dev
cmake --preset dev >/dev/null
show cmake --build --preset dev --target qvx qvx-test-server -j "$jobs"
build_log=$(mktemp)
# Ninja's progress as a line every tenth of the way, the full log on failure.
if ! cmake --build --preset dev --target qvx qvx-test-server -j "$jobs" 2>&1 | tee "$build_log" |
    awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ { p = int($2 * 10 / $3); if (p != last) { printf "   %3d%% (%d of %d steps)\n", p * 10, $2, $3; fflush(); last = p } }'
then
  tail -50 "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"

qvx=$PWD/build/dev/client/qvx
server=$PWD/build/dev/tests/qvx-test-server
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_CACHE_HOME
mkdir -p "$HOME"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 200); do eval "$1" && return 0; sleep 0.05; done; echo "timed out: $1" >&2; return 1; }

say "Starting the test server: the network's protocol on loopback, over TLS with a throw-away certificate"
show "$server --tls --ca-out $work/ca.pem &"
"$server" --tls --ca-out "$work/ca.pem" >"$work/server.out" 2>&1 &
pids+=($!)
wait_for 'grep -q "^tls " "$work/server.out"'
server_addr=$(awk '$1 == "tls" { print $2; exit }' "$work/server.out")
echo "It listens on $server_addr; its certificate's root is $work/ca.pem."

say "Starting a local web server: the service to publish"
mkdir -p "$work/www"
printf '<!doctype html>\n<title>qvx demo</title>\n<h1>Hello through the tunnel</h1>\n' >"$work/www/index.html"
web_port=$(free_port)
show "(cd $work/www && python3 -m http.server $web_port --bind 127.0.0.1) &"
(cd "$work/www" && exec /usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1) >"$work/web.log" 2>&1 &
pids+=($!)
wait_for "(exec 3<>/dev/tcp/127.0.0.1/$web_port) 2>/dev/null"

run() { show "qvx $*"; "$qvx" "$@" || printf '(exit status %d)\n' "$?"; }
say "Pointing the agent at the test server (the test server takes any token)"
run set server "https://$server_addr"
run set token demo-token
toml=$HOME/.config/quorvex/client.toml
echo "The agent verifies the server's certificate; it trusts the throw-away root through"
echo "the configuration's trusted_root (a key of [transport.tls] that no command sets):"
show "sed -i '/^\\[transport.tls\\]/a trusted_root = \"$work/ca.pem\"' $toml"
sed -i "/^\\[transport.tls\\]/a trusted_root = \"$work/ca.pem\"" "$toml"
show "grep -A1 '^\\[transport.tls\\]' $toml"
grep -A1 '^\[transport.tls\]' "$toml"

say "Publishing the web server (result lines are in Russian, the system's language)"
show "qvx publish http $web_port &"
"$qvx" publish http "$web_port" >"$work/publish.out" 2>&1 &
pids+=($!)
wait_for 'grep -q "^endpoint" "$work/server.out"'
public=$(grep '^endpoint' "$work/server.out" | head -1 | awk '{print $3}')
wait_for '[ -s "$work/publish.out" ]'
cat "$work/publish.out"

say "Fetching the page through the published address"
show "curl -sS http://$public/"
curl -sS --max-time 10 "http://$public/"

say "Listing the endpoints"
run ls

say "Stopping the agent, the web server and the test server"
