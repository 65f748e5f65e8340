#!/usr/bin/env bash
# Tunnel benchmarks on loopback, every figure beside references measured in the
# same run: direct loopback, `ssh -L` through a local sshd (throw-away keys, free
# port) and a socat relay. Prints one table. Not run by CI.
#
#   bash bench/tunnel_bench.sh            # `qvx publish tcp|udp` against the test server
#
# Figures: iperf3 bulk throughput (1 and 8 streams, both directions), wrk request
# latency (-c1 and -c64), agent CPU seconds per GiB, idle RSS and RSS per idle
# channel (1000 connections), UDP datagrams per second.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
bash scripts/install-bench-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target qvx qvx-test-server >/dev/null
bin=$root/build/bench
secs=${BENCH_SECONDS:-4}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d)
# Started processes are listed in a file: many are started inside $(...) subshells.
track() { echo "$1" >> "$work/pids"; }
cleanup() {
  [ -f "$work/pids" ] && while read -r p; do kill "$p" 2>/dev/null || true; done < "$work/pids"
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "nothing listens on $1" >&2; return 1; }
cpu_ticks() { local t=0; for p in "$@"; do [ -r /proc/$p/stat ] && t=$((t + $(awk '{print $14+$15}' /proc/$p/stat))); done; echo $t; }
rss_kib() { awk '/VmRSS/{print $2}' /proc/$1/status; }
hz=$(getconf CLK_TCK)

# ---- the test server and published endpoints ---------------------------------
"$bin/bench/qvx-test-server" > "$work/server.out" 2>"$work/server.err" &
track "$!"
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
server_port=$(head -1 "$work/server.out")

# The test server has no TLS and no accounts: a plain WebSocket and any token.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"
"$bin/client/qvx" set server "http://127.0.0.1:$server_port" >/dev/null
"$bin/client/qvx" set token bench-token >/dev/null
sed -i '/^\[transport.websocket\]/,/^\[/ s/^tls = true/tls = false/' "$XDG_CONFIG_HOME/quorvex/client.toml"

# Publishes 127.0.0.1:$2 ($1 = tcp|udp); prints "<agent pid> <public port>".
publish() {
  local before
  before=$(grep -c '^endpoint' "$work/server.out" || true)
  "$bin/client/qvx" publish "$1" "$2" >"$work/agent-$2.log" 2>&1 &
  local pid=$!
  track "$pid"
  for _ in $(seq 200); do
    [ "$(grep -c '^endpoint' "$work/server.out" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  local port
  port=$(grep '^endpoint' "$work/server.out" | sed -n "$((before + 1))p" | sed 's/.*://')
  echo "$pid $port"
}

# ---- references: sshd with throw-away keys, socat ------------------------------
mkdir -p /run/sshd "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host" >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client" >/dev/null
cp "$work/ssh/client.pub" "$work/ssh/authorized_keys"
chmod 700 "$work/ssh"
ssh_port=$(free_port)
cat > "$work/ssh/sshd_config" <<CFG
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/ssh/host
AuthorizedKeysFile $work/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
AllowTcpForwarding yes
UsePAM no
PidFile $work/ssh/sshd.pid
CFG
/usr/sbin/sshd -D -f "$work/ssh/sshd_config" -E "$work/ssh/sshd.log" &
track "$!"
sshd_pid=$!
wait_port "$ssh_port"

ssh_forward() {  # local port -> 127.0.0.1:$1 through sshd; prints "<ssh pid> <port>"
  local lport
  lport=$(free_port)
  ssh -N -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -i "$work/ssh/client" -p "$ssh_port" -L "$lport:127.0.0.1:$1" "$(id -un)@127.0.0.1" &
  local pid=$!
  track "$pid"
  wait_port "$lport"
  echo "$pid $lport"
}
socat_relay() {  # prints "<pid> <port>"
  local lport
  lport=$(free_port)
  socat "TCP-LISTEN:$lport,bind=127.0.0.1,fork,reuseaddr,nodelay" "TCP:127.0.0.1:$1,nodelay" &
  local pid=$!
  track "$pid"
  wait_port "$lport"
  echo "$pid $lport"
}
sshd_pids() { pgrep -f "sshd.*$work" | tr '\n' ' '; }

rows=()
row() { rows+=("$(printf '%-44s %14s %14s %14s %14s' "$@")"); }

# ---- bulk throughput ------------------------------------------------------------
iperf_port=$(free_port)
iperf3 -s -p "$iperf_port" -B 127.0.0.1 >/dev/null 2>&1 &
track "$!"
wait_port "$iperf_port"
read -r agent_pid tunnel_port < <(publish tcp "$iperf_port")
read -r ssh_pid ssh_lport < <(ssh_forward "$iperf_port")
read -r socat_pid socat_port < <(socat_relay "$iperf_port")

# Gbit/s received; the byte count of the last run is left in $work/bytes.
iperf_run() {
  echo 0 > "$work/bytes"
  iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -P "$2" $3 -J > "$work/iperf.json" 2>/dev/null || { echo "fail"; return; }
  /usr/bin/python3 - "$work/iperf.json" "$work/bytes" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["end"]["sum_received"]
open(sys.argv[2], "w").write(str(int(d["bytes"])))
print("%.2f" % (d["bits_per_second"] / 1e9))
PY
}
cpu_tunnel=0; bytes_tunnel=0; cpu_ssh=0; bytes_ssh=0
for streams in 1 8; do
  for dir in "" "-R"; do
    label="iperf3 $streams stream(s) $([ -n "$dir" ] && echo download || echo upload) Gbit/s"
    d=$(iperf_run "$iperf_port" "$streams" "$dir")
    c0=$(cpu_ticks "$agent_pid"); t=$(iperf_run "$tunnel_port" "$streams" "$dir"); c1=$(cpu_ticks "$agent_pid")
    cpu_tunnel=$((cpu_tunnel + c1 - c0)); bytes_tunnel=$((bytes_tunnel + $(cat "$work/bytes")))
    s0=$(cpu_ticks "$ssh_pid" $(sshd_pids)); s=$(iperf_run "$ssh_lport" "$streams" "$dir"); s1=$(cpu_ticks "$ssh_pid" $(sshd_pids))
    cpu_ssh=$((cpu_ssh + s1 - s0)); bytes_ssh=$((bytes_ssh + $(cat "$work/bytes")))
    o=$(iperf_run "$socat_port" "$streams" "$dir")
    row "$label" "$d" "$t" "$s" "$o"
  done
done
cpu_line() { /usr/bin/python3 -c "import sys; t,b,hz=map(float,sys.argv[1:]); print('%.2f' % ((t/hz)/(b/2**30)) if b else '-')" "$1" "$2" "$hz"; }
row "CPU s per GiB (agent | ssh client+server)" "-" "$(cpu_line $cpu_tunnel $bytes_tunnel)" "$(cpu_line $cpu_ssh $bytes_ssh)" "-"

# ---- request latency ------------------------------------------------------------
mkdir -p "$work/www"; head -c 4096 /dev/urandom | base64 > "$work/www/index.html"
web_port=$(free_port)
(cd "$work/www" && exec /usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1 >/dev/null 2>&1) &
track "$!"
wait_port "$web_port"
read -r _ web_tunnel < <(publish tcp "$web_port")
read -r _ web_ssh < <(ssh_forward "$web_port")
read -r _ web_socat < <(socat_relay "$web_port")
wrk_ms() {  # average latency in ms
  wrk -t "$2" -c "$3" -d "${secs}s" --latency "http://127.0.0.1:$1/index.html" 2>/dev/null |
    awk '/Latency/ && !done {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v); if (u=="us") v/=1000; if (u=="s") v*=1000; printf "%.3f", v; done=1}'
}
for c in 1 64; do
  t=1; [ $c -gt 1 ] && t=4
  lat_tunnel=$(wrk_ms $web_tunnel $t $c)
  [ $c -eq 1 ] && rtt_ms=$lat_tunnel
  row "wrk -c$c average latency ms" "$(wrk_ms $web_port $t $c)" "$lat_tunnel" "$(wrk_ms $web_ssh $t $c)" "$(wrk_ms $web_socat $t $c)"
done
# One channel can have 64 KiB unacknowledged: its ceiling is 64 KiB per round trip
# (the -c1 request time through the tunnel bounds the round trip from above).
row "64 KiB window ceiling/channel Gbit/s (>=)" "-" \
  "$(awk "BEGIN{ if ($rtt_ms > 0) printf \"%.2f\", 65536*8/($rtt_ms/1000)/1e9; else print \"-\" }")" "-" "-"

# ---- memory ---------------------------------------------------------------------
idle_port=$(free_port)
/usr/bin/python3 - "$idle_port" <<'PY' &
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
track "$!"
wait_port "$idle_port"
read -r idle_agent idle_tunnel < <(publish tcp "$idle_port")
sleep 0.5
rss0=$(rss_kib "$idle_agent")
/usr/bin/python3 - "$idle_tunnel" 1000 > "$work/idle.out" <<'PY' &
import socket, sys, time
conns = []
for _ in range(int(sys.argv[2])):
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1]))); conns.append(c)
print("open", flush=True)
time.sleep(600)
PY
holder=$!
track "$holder"
for _ in $(seq 200); do grep -q open "$work/idle.out" 2>/dev/null && break; sleep 0.05; done
sleep 1
rss1=$(rss_kib "$idle_agent")
row "agent RSS idle, MiB (goal <= 8)" "-" "$(awk "BEGIN{printf \"%.1f\", $rss0/1024}")" "-" "-"
row "agent RSS per idle channel, KiB (goal <= 16)" "-" "$(awk "BEGIN{printf \"%.1f\", ($rss1-$rss0)/1000}")" "-" "-"
kill "$holder" 2>/dev/null || true

# ---- UDP ------------------------------------------------------------------------
udp_port=$(free_port)
/usr/bin/python3 - "$udp_port" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    d, a = s.recvfrom(4096); s.sendto(d, a)
PY
track "$!"
read -r _ udp_tunnel < <(publish udp "$udp_port")
udp_socat=$(free_port)
socat "UDP-LISTEN:$udp_socat,bind=127.0.0.1,fork,reuseaddr" "UDP:127.0.0.1:$udp_port" &
track "$!"
sleep 0.3
udp_rate() {  # echoed datagrams per second with 32 in flight
  /usr/bin/python3 - "$1" "$secs" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.5)
s.connect(("127.0.0.1", int(sys.argv[1])))
end = time.time() + float(sys.argv[2]); got = 0; window = 32
for _ in range(window): s.send(b"x" * 64)
while time.time() < end:
    try:
        s.recv(4096); got += 1; s.send(b"x" * 64)
    except socket.timeout:
        for _ in range(window): s.send(b"x" * 64)
print(int(got / float(sys.argv[2])))
PY
}
row "UDP echoed datagrams/s (64 B, 32 in flight)" "$(udp_rate $udp_port)" "$(udp_rate $udp_tunnel)" "-" "$(udp_rate $udp_socat)"

# ---- the table --------------------------------------------------------------------
printf '\nTunnel benchmark (qvx agent, %ss per run, loopback, plain WebSocket)\n' "$secs"
printf '%-44s %14s %14s %14s %14s\n' "measure" "direct" "tunnel" "ssh -L" "socat"
for r in "${rows[@]}"; do printf '%s\n' "$r"; done
