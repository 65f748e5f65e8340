#!/usr/bin/env bash
# The main job on one machine: builds qvx and the test server, starts the test
# server and a local web server, publishes the web server with `qvx publish http`,
# fetches a page through the published address with curl, shows `qvx ls`, and
# stops every process it started. Runs with a throw-away home directory.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target qvx qvx-test-server -j 3 >/dev/null

qvx=$PWD/build/dev/client/qvx
source scripts/throwaway_home.sh

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 200); do eval "$1" && return 0; sleep 0.05; done; echo "timed out: $1" >&2; return 1; }

# The test server speaks the server's protocol on loopback and relays each
# published endpoint's remote clients from a public port of its own.
"$PWD/build/dev/tests/qvx-test-server" >"$work/server.out" 2>&1 &
pids+=($!)
wait_for '[ -s "$work/server.out" ]'
server_port=$(head -1 "$work/server.out")

mkdir -p "$work/www"
printf '<!doctype html>\n<title>qvx demo</title>\n<h1>Hello through the tunnel</h1>\n' >"$work/www/index.html"
web_port=$(free_port)
(cd "$work/www" && exec /usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1) >"$work/web.log" 2>&1 &
pids+=($!)
wait_for "(exec 3<>/dev/tcp/127.0.0.1/$web_port) 2>/dev/null"

run() { printf '\n$ qvx %s\n' "$*"; "$qvx" "$@" || printf '(exit status %d)\n' "$?"; }
# The test server has no TLS and no accounts: a plain WebSocket and any token.
run set server "http://127.0.0.1:$server_port"
run set token demo-token
sed -i '/^\[transport.websocket\]/,/^\[/ s/^tls = true/tls = false/' "$HOME/.config/quorvex/client.toml"

printf '\n$ qvx publish http %s &\n' "$web_port"
"$qvx" publish http "$web_port" >"$work/publish.out" 2>&1 &
pids+=($!)
wait_for 'grep -q "^endpoint" "$work/server.out"'
public=$(grep '^endpoint' "$work/server.out" | head -1 | awk '{print $3}')
sleep 0.5
cat "$work/publish.out"

printf '\n$ curl -sS http://%s/\n' "$public"
curl -sS --max-time 10 "http://$public/"

run ls
printf '\nStopping the agent, the web server and the test server.\n'
