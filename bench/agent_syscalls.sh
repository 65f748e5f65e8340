#!/usr/bin/env bash
# System calls and context switches of the agent per MiB carried, measured with
# `perf stat` while one iperf3 stream runs through `qvx publish tcp` against the
# test server, in each direction, over a plain WebSocket and over TLS. Prints the
# median and range of three runs, and the same counts for the test server. Not
# run by CI; needs perf and root (or a permissive perf_event_paranoid).
#
#   bash bench/agent_syscalls.sh              # builds the bench preset first
#   BENCH_BIN=/path/to/build bash bench/agent_syscalls.sh   # prebuilt binaries
#   bash bench/agent_syscalls.sh --udp   # per echoed datagram through `qvx publish udp`
#   bash bench/agent_syscalls.sh --wrk   # per HTTP request through `qvx publish tcp`
#
# With --udp the counts are per echoed datagram (one datagram each way through the
# agent) while bench/udp_rate.py keeps 64-byte datagrams, 32 in flight, going to an
# echo service. With --wrk they are per request while `wrk -c1` fetches a 5.5 KB
# page from an HTTP/1.0 server (a new data channel per request), and the average
# latency through the tunnel is printed beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=tcp
case "${1:-}" in
  --udp) mode=udp ;;
  --wrk) mode=wrk ;;
  "") ;;
  *) echo "usage: $0 [--udp|--wrk]" >&2; exit 2 ;;
esac
if [ -z "${BENCH_BIN:-}" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j3 --target qvx qvx-test-server >/dev/null
fi
bin=${BENCH_BIN:-$root/build/bench}
secs=${BENCH_SECONDS:-4}
runs=${BENCH_RUNS:-3}

source "$root/bench/lib.sh"
bench_work_dir

"$bin/bench/qvx-test-server" --tls --ca-out "$work/ca.pem" > "$work/server.out" 2>"$work/server.err" &
server_pid=$!
track "$server_pid"
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
server_port=$(head -1 "$work/server.out")
tls_hostport=$(awk '$1=="tls"{print $2; exit}' "$work/server.out")

service_port=$(free_port)
if [ "$mode" = udp ]; then
  /usr/bin/python3 bench/udp_rate.py echo "$service_port" &
  track "$!"
elif [ "$mode" = wrk ]; then
  mkdir -p "$work/www"
  head -c 4096 /dev/urandom | base64 > "$work/www/index.html"
  (cd "$work/www" && exec setsid /usr/bin/python3 -m http.server "$service_port" --bind 127.0.0.1 >/dev/null 2>&1) &
  track "$!"
  wait_port "$service_port"
else
  iperf3 -s -p "$service_port" -B 127.0.0.1 >/dev/null 2>&1 &
  track "$!"
  wait_port "$service_port"
fi

# Two agents publishing the same service: one over a plain WebSocket, one over TLS
# (trusting the test server's throw-away CA).
start_agent() {  # $1 = home, $2 = server URL, $3 = tls (true|false); sets agent_pid, tunnel_port
  export HOME=$1 XDG_CONFIG_HOME=$1/.config XDG_DATA_HOME=$1/.local/share
  mkdir -p "$HOME"
  "$bin/client/qvx" set server "$2" >/dev/null
  "$bin/client/qvx" set token bench-token >/dev/null
  local toml=$XDG_CONFIG_HOME/quorvex/client.toml
  if [ "$3" = false ]; then
    sed -i '/^\[transport.websocket\]/,/^\[/ s/^tls = true/tls = false/' "$toml"
  else
    sed -i "/^\[transport.tls\]/a trusted_root = \"$work/ca.pem\"" "$toml"
  fi
  local before
  before=$(grep -c '^endpoint' "$work/server.out" || true)
  "$bin/client/qvx" publish "$([ "$mode" = udp ] && echo udp || echo tcp)" "$service_port" >"$1.log" 2>&1 &
  agent_pid=$!
  track "$agent_pid"
  for _ in $(seq 200); do [ "$(grep -c '^endpoint' "$work/server.out" || true)" -gt "$before" ] && break; sleep 0.05; done
  tunnel_port=$(grep '^endpoint' "$work/server.out" | sed -n "$((before + 1))p" | sed 's/.*://')
}

wrk_us() {  # wrk's average latency in microseconds, from its output on stdin
  awk '/Latency/ {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v); if (u=="ms") v*=1000; if (u=="s") v*=1e6; printf "%.0f\n", v}'
}

# One measured transfer: prints "syscalls/MiB cs/MiB server-syscalls/MiB server-cs/MiB".
measure() {
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$agent_pid" -o "$work/agent.perf" &
  local pa=$!
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$server_pid" -o "$work/server.perf" &
  local ps=$!
  sleep 0.2
  if [ "$mode" = udp ]; then
    # Units: echoed datagrams.
    /usr/bin/python3 bench/udp_rate.py rate "$tunnel_port" "$secs" | awk -v s="$secs" '{print $1 * s}' > "$work/units"
  elif [ "$mode" = wrk ]; then
    # Units: requests; the average latency goes to $work/latency.
    wrk -t1 -c1 -d "${secs}s" "http://127.0.0.1:$tunnel_port/index.html" > "$work/wrk.out" 2>/dev/null
    awk '/requests in/ {print $1}' "$work/wrk.out" > "$work/units"
    wrk_us < "$work/wrk.out" > "$work/latency"
  else
    iperf3 -c 127.0.0.1 -p "$tunnel_port" -t "$secs" $1 -J > "$work/iperf.json" 2>/dev/null
    /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"] / 2**20)' \
      "$work/iperf.json" > "$work/units"
  fi
  kill -INT "$pa" "$ps"
  wait "$pa" "$ps" 2>/dev/null || true
  /usr/bin/python3 - "$work/units" "$work/agent.perf" "$work/server.perf" <<'PY'
import sys
mib = float(open(sys.argv[1]).read())
def counts(path):
    c = {}
    for line in open(path):
        f = line.strip().split(",")
        if len(f) > 2 and f[0].replace(".", "").isdigit():
            c[f[2]] = float(f[0])
    return c["raw_syscalls:sys_enter"] / mib, c["context-switches"] / mib
a, s = counts(sys.argv[2]), counts(sys.argv[3])
print("%.1f %.1f %.1f %.1f %.0f" % (a[0], a[1], s[0], s[1], mib))
PY
  if [ "$mode" = wrk ]; then
    # The same page straight from the server, right after: the reference.
    echo "$(cat "$work/latency") $(wrk -t1 -c1 -d "${secs}s" "http://127.0.0.1:$service_port/index.html" 2>/dev/null | wrk_us)" \
      >> "$work/latencies"
  fi
}

summary() {  # median [min-max] of the values on stdin
  sort -g | awk '{v[NR]=$1} END {printf "%.1f [%.1f-%.1f]", v[int((NR+1)/2)], v[1], v[NR]}'
}

if [ "$mode" = udp ]; then
  printf 'Per echoed datagram (64 B, 32 in flight), %s s, median [range] of %s runs\n' "$secs" "$runs"
  directions=(echo)
elif [ "$mode" = wrk ]; then
  printf 'Per request (wrk -c1, one data channel each), %s s, median [range] of %s runs\n' "$secs" "$runs"
  directions=(request)
else
  printf 'Per MiB carried, one iperf3 stream, %s s, median [range] of %s runs\n' "$secs" "$runs"
  directions=("" "-R")
fi
printf '%-14s %22s %22s %22s %22s\n' direction "agent syscalls" "agent ctx switches" "server syscalls" "server ctx switches"
for stream in plain tls; do
  if [ "$stream" = plain ]; then
    start_agent "$work/plain" "http://127.0.0.1:$server_port" false
  else
    [ -n "$tls_hostport" ] || break
    start_agent "$work/tls" "https://$tls_hostport" true
  fi
  for dir in "${directions[@]}"; do
    : > "$work/rows"
    : > "$work/latencies"
    for _ in $(seq "$runs"); do measure "$dir" >> "$work/rows"; done
    name=$([ "$dir" = echo ] && echo echo || { [ -n "$dir" ] && echo download || echo upload; })
    [ "$dir" = request ] && name=request
    [ "$stream" = tls ] && name="$name TLS"
    printf '%-14s %22s %22s %22s %22s\n' "$name" \
      "$(cut -d' ' -f1 "$work/rows" | summary)" "$(cut -d' ' -f2 "$work/rows" | summary)" \
      "$(cut -d' ' -f3 "$work/rows" | summary)" "$(cut -d' ' -f4 "$work/rows" | summary)"
    if [ "$mode" = wrk ]; then
      printf '%-14s latency us: tunnel %s, direct %s, added %s\n' "" "$(cut -d' ' -f1 "$work/latencies" | summary)" \
        "$(cut -d' ' -f2 "$work/latencies" | summary)" "$(awk '{print $1 - $2}' "$work/latencies" | summary)"
    fi
  done
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
done
