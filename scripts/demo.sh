#!/usr/bin/env bash
# The main job on one machine, over TLS as users run it: builds qvx and the test
# server, starts the test server with a throw-away certificate and a local web
# server, points a fresh client.toml at the server (trusting the certificate
# through the configuration's trusted_root), logs in, publishes the web server
# with `qvx publish http`, fetches a page through the published address with curl,
# shows `qvx ls`, and stops every process it started. Every command that the user
# would type is printed before it runs, as it can be typed (full paths, the
# throw-away home). Runs with a throw-away home directory, which goes when the demo
# ends.
#
#   bash scripts/demo.sh            # QVX_JOBS=<n> caps the build's parallel jobs (3)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QVX_JOBS:-3}

say() { printf '\n== %s\n' "$*"; }
# Words as they can be typed: plain ones as they are, others in single quotes.
quote() {
  local out="" word
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      out+="${out:+ }$word"
    else
      out+="${out:+ }'${word//\'/\'\\\'\'}'"
    fi
  done
  printf '%s' "$out"
}
show() { printf '$ %s\n' "$(quote "$@")"; }
# A line that is already shell text (a pipeline, a background job).
show_text() { printf '$ %s\n' "$*"; }

# Ninja's steps as they finish (on a terminal, one line redrawn in place), and a
# line after every half minute without one, so a long compile never looks stuck.
# Everything goes to $build_log too, for the tail shown on failure.
build_progress() {
  local started=$SECONDS line="" chunk rc done_steps=0 total=0 what="" quiet_since=$SECONDS
  local tty=false
  [[ -t 1 ]] && tty=true
  while :; do
    if IFS= read -r -t 5 chunk; then
      line+=$chunk
    else
      rc=$?
      if ((rc <= 128)); then
        # The end of the output; a last line without a newline is still a line.
        [[ -n $chunk ]] && line+=$chunk && printf '%s\n' "$line" >>"$build_log"
        break
      fi
      # Timed out: a partial line waits for its end.
      line+=$chunk
      if ((SECONDS - quiet_since >= 30)); then
        quiet_since=$SECONDS
        if $tty; then printf '\r\033[K'; fi
        printf '   still building (%ds): %d of %d steps done\n' \
          $((SECONDS - started)) "$done_steps" "$total"
      fi
      continue
    fi
    printf '%s\n' "$line" >>"$build_log"
    if [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\]\ (.*)$ ]]; then
      done_steps=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} what=${BASH_REMATCH[3]}
      quiet_since=$SECONDS
      # "Building CXX object client/CMakeFiles/qvx_client.dir/session/data_tcp.cpp.o":
      # the source is what tells the user something.
      what=${what##* }
      what=${what%.o}
      what=${what/CMakeFiles\/*.dir\//}
      if $tty; then
        printf '\r\033[K   [%d/%d] %3d%% %4ds %.60s' "$done_steps" "$total" $((done_steps * 100 / total)) \
          $((SECONDS - started)) "$what"
      else
        printf '   [%d/%d] %3d%% %4ds %s\n' "$done_steps" "$total" $((done_steps * 100 / total)) \
          $((SECONDS - started)) "$what"
      fi
    fi
    line=""
  done
  if $tty; then printf '\n'; fi
}

say "Installing the Debian packages the build needs (only what is missing)"
bash scripts/install-deps.sh

say "Building qvx and the test server with $jobs parallel jobs (the first build takes 10-20 minutes; later ones reuse ccache)"
show cmake --preset dev
cmake --preset dev >/dev/null
show cmake --build --preset dev --target qvx qvx-test-server -j "$jobs"
build_log=$(mktemp)
if ! cmake --build --preset dev --target qvx qvx-test-server -j "$jobs" 2>&1 | build_progress; then
  tail -50 "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"

qvx=$PWD/build/dev/client/qvx
server=$PWD/build/dev/tests/qvx-test-server
source scripts/throwaway_home.sh

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 200); do eval "$1" && return 0; sleep 0.05; done; echo "timed out: $1" >&2; return 1; }

echo
echo "The agent runs with a throw-away home, $HOME: the commands below name it and"
echo "the programs by their full paths, as they can be typed. Everything under $work"
echo "(the home with its client.toml, and the certificate's root) is removed when the demo ends."

say "Starting the test server: the network's protocol on loopback, over TLS with a throw-away certificate"
show_text "$(quote "$server" --tls --ca-out "$work/ca.pem") &"
"$server" --tls --ca-out "$work/ca.pem" >"$work/server.out" 2>&1 &
pids+=($!)
wait_for 'grep -q "^tls " "$work/server.out"'
server_addr=$(awk '$1 == "tls" { print $2; exit }' "$work/server.out")
echo "It listens on $server_addr; its certificate's root is $work/ca.pem."

say "Starting a local web server: the service to publish"
mkdir -p "$work/www"
printf '<!doctype html>\n<title>qvx demo</title>\n<h1>Hello through the tunnel</h1>\n' >"$work/www/index.html"
web_port=$(free_port)
show_text "(cd $(quote "$work/www") && /usr/bin/python3 -m http.server $web_port --bind 127.0.0.1) &"
(cd "$work/www" && exec /usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1) >"$work/web.log" 2>&1 &
pids+=($!)
wait_for "(exec 3<>/dev/tcp/127.0.0.1/$web_port) 2>/dev/null"

run() { show env HOME="$HOME" "$qvx" "$@"; "$qvx" "$@" || printf '(exit status %d)\n' "$?"; }
say "Pointing the agent at the test server"
run set server "https://$server_addr"
toml=$HOME/.config/quorvex/client.toml
echo "The agent verifies the server's certificate; it trusts the throw-away root through"
echo "the configuration's trusted_root (a key of [transport.tls] that no command sets):"
edit="/^\\[transport.tls\\]/a trusted_root = \"$work/ca.pem\""
show sed -i "$edit" "$toml"
sed -i "$edit" "$toml"
show grep -A1 '^\[transport.tls\]' "$toml"
grep -A1 '^\[transport.tls\]' "$toml"

say "Logging in (the test server takes any address and password, and returns a token)"
run login demo@example.com demo-password
show grep '^token' "$toml"
grep '^token' "$toml"

say "Publishing the web server (result lines are in Russian, the system's language)"
show_text "$(quote env HOME="$HOME" "$qvx" publish http "$web_port") &"
"$qvx" publish http "$web_port" >"$work/publish.out" 2>&1 &
pids+=($!)
wait_for 'grep -q "^endpoint" "$work/server.out"'
public=$(grep '^endpoint' "$work/server.out" | head -1 | awk '{print $3}')
wait_for '[ -s "$work/publish.out" ]'
cat "$work/publish.out"

say "Fetching the page through the published address"
show curl -sS "http://$public/"
curl -sS --max-time 10 "http://$public/"

say "Listing the endpoints"
run ls

say "Stopping the agent, the web server and the test server"
echo "and removing $work (the home, its client.toml and the certificate's root)."
