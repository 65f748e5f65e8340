#!/usr/bin/env bash
# Tunnel benchmarks on loopback, every figure beside references measured in the
# same run: direct loopback, `ssh -L` through a local sshd (throw-away keys, free
# port) and a socat relay. Each figure is the median of BENCH_RUNS runs (3) with
# their range. Prints one table. Not run by CI.
#
#   bash bench/tunnel_bench.sh
#   BENCH_SECONDS=4 BENCH_RUNS=3 QVX_TEST_SERVER=/path/to/qvx-test-server bash bench/tunnel_bench.sh
#   bash bench/tunnel_bench.sh --only udp,wrk   # only these groups of rows
#   BENCH_BIN=/path/to/build bash bench/tunnel_bench.sh   # prebuilt binaries (a copy
#                                                  # of build/bench, for before/after)
#
# The agent publishes through the test server, over a plain WebSocket and over TLS
# (the server's throw-away CA trusted through the configuration's trusted_root).
# Figures: iperf3 bulk throughput (1 and 8 streams, both directions); the round
# trip through the loaded tunnel (a probe on a second channel of the same agent
# during the 1-stream runs) and the 64 KiB window's ceiling that follows from it;
# CPU seconds per GiB like for like (the agent against the ssh client, the test
# server against sshd, both sides together); the test server's relay alone (an
# echo service behind it, the agent out of the path); wrk latency (-c1, -c64;
# the requests past wrk's 2 s timeout, left out of its average, counted beside),
# with -c1 also through two bare relaying processes (bench/relay_floor.cpp: the
# floor any relay pays here), and what the agent's and the test server's RSS grew
# by over the -c1 run, one data channel per request; idle RSS and RSS per idle
# channel (1000 connections); UDP datagrams per second.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# --only LIST: the groups of rows to measure, comma-separated: tcp (iperf3, the
# loaded round trip, CPU per GiB), relay (the relay alone), wrk, memory, udp.
only=all
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=${2:?}; shift 2 ;;
    --only=*) only=${1#--only=}; shift ;;
    *) echo "usage: $0 [--only tcp,relay,wrk,memory,udp]" >&2; exit 2 ;;
  esac
done
want() { [ "$only" = all ] || [[ ",$only," == *",$1,"* ]]; }
# The TCP services, the agents serving them, sshd and the socat relays.
want_tcp_services() { want tcp || want relay || want wrk; }

if [ -z "${QVX_BENCH_NO_INSTALL:-}" ]; then
  bash scripts/install-deps.sh
  bash scripts/install-bench-deps.sh
fi
if [ -z "${BENCH_BIN:-}" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "${QVX_JOBS:-3}" --target qvx qvx-test-server relay_floor >/dev/null
fi
bin=${BENCH_BIN:-$root/build/bench}
server_bin=${QVX_TEST_SERVER:-$bin/bench/qvx-test-server}
secs=${BENCH_SECONDS:-4}
runs=${BENCH_RUNS:-3}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Started processes are recorded with `track`: many are started inside $(...) subshells.
source "$root/bench/lib.sh"
bench_work_dir
descendants() { local c; for c in $(pgrep -P "$1" 2>/dev/null); do echo "$c"; descendants "$c"; done; }
rss_kib() { awk '/VmRSS/{print $2}' /proc/$1/status; }
hz=$(getconf CLK_TCK)

# ---- the test server ----------------------------------------------------------
setsid "$server_bin" --heartbeat-ms 10000 --tls --ca-out "$work/ca.pem" > "$work/server.out" 2>"$work/server.err" &
server_pid=$!
track "$server_pid"
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
if ! kill -0 "$server_pid" 2>/dev/null; then
  # A test server without TLS (an older build, for a before-and-after table).
  setsid "$server_bin" --heartbeat-ms 10000 > "$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  track "$server_pid"
  for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
fi
server_port=$(head -1 "$work/server.out")
tls_hostport=$(awk '$1=="tls"{print $2; exit}' "$work/server.out")

# Two agent configurations: plain WebSocket, and TLS trusting the throw-away CA.
configure() {  # $1 = home, $2 = server URL, $3 = tls (true|false)
  mkdir -p "$1"
  HOME=$1 XDG_CONFIG_HOME=$1/.config "$bin/client/qvx" set server "$2" >/dev/null
  HOME=$1 XDG_CONFIG_HOME=$1/.config "$bin/client/qvx" set token bench-token >/dev/null
  local toml=$1/.config/quorvex/client.toml
  if [ "$3" = false ]; then
    sed -i '/^\[transport.websocket\]/,/^\[/ s/^tls = true/tls = false/' "$toml"
  else
    sed -i "/^\[transport.tls\]/a trusted_root = \"$work/ca.pem\"" "$toml"
  fi
}
configure "$work/plain" "http://127.0.0.1:$server_port" false
[ -n "$tls_hostport" ] && configure "$work/tls" "https://$tls_hostport" true
agent_env() { echo "HOME=$1 XDG_CONFIG_HOME=$1/.config XDG_DATA_HOME=$1/.local/share"; }
endpoints_seen() { grep -c '^endpoint' "$work/server.out" || true; }
wait_endpoints() {  # until the server has announced $1 endpoints in all
  for _ in $(seq 200); do [ "$(endpoints_seen)" -ge "$1" ] && return 0; sleep 0.05; done
  return 1
}
nth_endpoint_port() { grep '^endpoint' "$work/server.out" | sed -n "${1}p" | sed 's/.*://'; }

# Publishes 127.0.0.1:$3 ($2 = tcp|udp) with its own agent from home $1; prints
# "<agent pid> <public port>".
publish() {
  local before pid
  before=$(endpoints_seen)
  env $(agent_env "$1") setsid "$bin/client/qvx" publish "$2" "$3" >"$work/agent-$3.log" 2>&1 &
  pid=$!
  track "$pid"
  wait_endpoints $((before + 1)) || { echo "publishing $2 $3 failed" >&2; return 1; }
  echo "$pid $(nth_endpoint_port $((before + 1)))"
}

# One agent serving several TCP services, as `qvx run` does for what `register`
# recorded: prints "<agent pid> <port>..." in the order of the services. With a
# test server that does not answer `run`, each service gets an agent of its own
# and the first pid is given.
serve_all() {  # $1 = home, then local ports
  local home=$1 before pid ports=() p
  shift
  for p in "$@"; do
    before=$(endpoints_seen)
    env $(agent_env "$home") "$bin/client/qvx" register tcp "$p" >/dev/null 2>&1
    wait_endpoints $((before + 1))
  done
  before=$(endpoints_seen)
  env $(agent_env "$home") setsid "$bin/client/qvx" run >"$work/run-$(basename "$home").log" 2>&1 &
  pid=$!
  track "$pid"
  if wait_endpoints $((before + $#)); then
    for i in $(seq $#); do ports+=("$(nth_endpoint_port $((before + i)))"); done
    echo "$pid ${ports[*]}"
    return
  fi
  kill -- "-$pid" 2>/dev/null || true
  local first=""
  for p in "$@"; do
    read -r pid port < <(publish "$home" tcp "$p")
    [ -z "$first" ] && first=$pid
    ports+=("$port")
  done
  echo "$first ${ports[*]}"
}

# ---- references: sshd with throw-away keys, socat ------------------------------
if want_tcp_services; then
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
setsid /usr/sbin/sshd -D -f "$work/ssh/sshd_config" -E "$work/ssh/sshd.log" &
sshd_pid=$!
track "$sshd_pid"
wait_port "$ssh_port"

ssh_forward() {  # local port -> 127.0.0.1:$1 through sshd; prints "<ssh pid> <port>"
  local lport
  lport=$(free_port)
  setsid ssh -N -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -i "$work/ssh/client" -p "$ssh_port" -L "$lport:127.0.0.1:$1" "$(id -un)@127.0.0.1" &
  local pid=$!
  track "$pid"
  wait_port "$lport"
  echo "$pid $lport"
}
bare_relays() {  # prints "<port>": bench/relay_floor's two processes in front of port $1
  local lport link
  [ -x "$bin/bench/relay_floor" ] || { echo ""; return; }
  lport=$(free_port); link=$(free_port)
  setsid "$bin/bench/relay_floor" server "$lport" "$link" &
  track "$!"
  setsid "$bin/bench/relay_floor" agent "$link" "$1" &
  track "$!"
  wait_port "$lport"
  echo "$lport"
}
socat_relay() {  # prints "<pid> <port>"
  local lport
  lport=$(free_port)
  setsid socat "TCP-LISTEN:$lport,bind=127.0.0.1,fork,reuseaddr,nodelay" "TCP:127.0.0.1:$1,nodelay" 2>/dev/null &
  local pid=$!
  track "$pid"
  wait_port "$lport"
  echo "$pid $lport"
}
# sshd's per-connection processes, where the forwarding's work is done.
sshd_work_pids() { descendants "$sshd_pid" | tr '\n' ' '; }
fi

# ---- results: one value per (row, column, run) ------------------------------------
declare -A val
row_order=()
put() {  # row column value
  [[ " ${row_order[*]} " == *" $1 "* ]] || row_order+=("$1")
  val["$1|$2"]="${val["$1|$2"]:-} $3"
}
summary() {  # "median (min-max)" of the values, "-" when none; failed runs are counted
  /usr/bin/python3 - "$@" <<'PY'
import statistics, sys
failed = sum(1 for x in sys.argv[1:] if x == "fail")
v = [float(x) for x in sys.argv[1:] if x not in ("-", "fail", "")]
if not v:
    print("%d failed" % failed if failed else "-")
    sys.exit()
m = statistics.median(v)
fmt = (lambda x: "%.0f" % x) if m >= 100 else (lambda x: "%.2f" % x)
if all("." not in x for x in sys.argv[1:] if x not in ("-", "fail", "")):
    fmt = lambda x: "%d" % x  # counts
text = fmt(m) if len(v) == 1 else "%s (%s-%s)" % (fmt(m), fmt(min(v)), fmt(max(v)))
# A median over the runs that worked hides the others: say how many did not.
print(text + (" %d/%d failed" % (failed, failed + len(v)) if failed else ""))
PY
}
ratio() { /usr/bin/python3 -c "import sys; a,b=map(float,sys.argv[1:]); print('%.2f' % (a/b) if b > 0 else '-')" "$1" "$2"; }

# ---- services -----------------------------------------------------------------
if want_tcp_services; then
iperf_port=$(free_port)
setsid iperf3 -s -p "$iperf_port" -B 127.0.0.1 >/dev/null 2>&1 &
track "$!"
wait_port "$iperf_port"
echo_port=$(free_port)
setsid socat "TCP-LISTEN:$echo_port,bind=127.0.0.1,fork,reuseaddr,nodelay" PIPE 2>/dev/null &
track "$!"
wait_port "$echo_port"
mkdir -p "$work/www"; head -c 4096 /dev/urandom | base64 > "$work/www/index.html"
web_port=$(free_port)
(cd "$work/www" && exec setsid /usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1 >/dev/null 2>&1) &
track "$!"
wait_port "$web_port"

read -r agent_pid tunnel_port probe_port web_tunnel < <(serve_all "$work/plain" "$iperf_port" "$echo_port" "$web_port")
tls_pid=""
if [ -n "$tls_hostport" ]; then
  read -r tls_pid tls_port tls_probe_port < <(serve_all "$work/tls" "$iperf_port" "$echo_port")
fi
read -r ssh_pid ssh_lport < <(ssh_forward "$iperf_port")
read -r socat_pid socat_port < <(socat_relay "$iperf_port")
read -r _ web_ssh < <(ssh_forward "$web_port")
read -r _ web_socat < <(socat_relay "$web_port")
read -r web_bare < <(bare_relays "$web_port")
fi

# Gbit/s received; the byte count of the run is left in $work/bytes.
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
# The round trip of one byte through port $1 while a transfer runs: median over
# $2 seconds after half a second, in ms, into $work/probe.out.
probe_script='
import socket, statistics, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.settimeout(5)
time.sleep(0.5)
end = time.time() + float(sys.argv[2]); t = []
try:
    while time.time() < end:
        a = time.perf_counter(); s.sendall(b"x")
        if not s.recv(1): break
        t.append(time.perf_counter() - a)
except OSError:
    pass  # an answer that never came: the run reports what it measured before
print("%.3f" % (statistics.median(t) * 1000) if t else "-")
'
gib() { /usr/bin/python3 -c "import sys; print(float(sys.argv[1]) / 2**30)" "$1"; }
per_gib() { /usr/bin/python3 -c "import sys; t,b,hz=map(float,sys.argv[1:]); print('%.2f' % ((t/hz)/(b/2**30)) if b else '-')" "$1" "$2" "$hz"; }

# A tunnel iperf3 run with the probe beside it (1 stream) and CPU counted for the
# agent ($4) and the test server. Prints "Gbit/s agent-ticks server-ticks bytes rtt-ms".
tunnel_run() {  # port streams dir agent_pid probe_port
  local p="" a0 s0 a1 s1 t rtt=-
  if [ "$2" = 1 ]; then
    /usr/bin/python3 -c "$probe_script" "$5" "$((secs - 1))" > "$work/probe.out" 2>/dev/null &
    p=$!
  fi
  a0=$(cpu_ticks "$4"); s0=$(cpu_ticks "$server_pid")
  t=$(iperf_run "$1" "$2" "$3")
  a1=$(cpu_ticks "$4"); s1=$(cpu_ticks "$server_pid")
  if [ -n "$p" ]; then
    wait "$p" 2>/dev/null || true
    rtt=$(cat "$work/probe.out" 2>/dev/null || true)
  fi
  echo "$t $((a1 - a0)) $((s1 - s0)) $(cat "$work/bytes") ${rtt:--}"
}
put_rtt() {  # column rtt-ms
  [ "$2" = "-" ] && return
  put "rtt" "$1" "$2"
  put "ceiling" "$1" "$(awk "BEGIN{ printf \"%.2f\", 65536*8/($2/1000)/1e9 }")"
}

if want tcp; then
for run in $(seq "$runs"); do
  printf 'run %s of %s...\n' "$run" "$runs" >&2
  cpu_agent=0; cpu_server=0; bytes_tunnel=0; cpu_ssh=0; cpu_sshd=0; bytes_ssh=0
  cpu_agent_tls=0; cpu_server_tls=0; bytes_tls=0
  for streams in 1 8; do
    for dir in "" "-R"; do
      label="iperf3 $streams stream(s) $([ -n "$dir" ] && echo download || echo upload) Gbit/s"
      put "$label" direct "$(iperf_run "$iperf_port" "$streams" "$dir")"
      read -r t a s b rtt < <(tunnel_run "$tunnel_port" "$streams" "$dir" "$agent_pid" "$probe_port")
      put "$label" tunnel "$t"
      put_rtt tunnel "$rtt"
      cpu_agent=$((cpu_agent + a)); cpu_server=$((cpu_server + s)); bytes_tunnel=$((bytes_tunnel + b))
      if [ -n "$tls_pid" ]; then
        read -r t a s b rtt < <(tunnel_run "$tls_port" "$streams" "$dir" "$tls_pid" "$tls_probe_port")
        put "$label" tls "$t"
        put_rtt tls "$rtt"
        cpu_agent_tls=$((cpu_agent_tls + a)); cpu_server_tls=$((cpu_server_tls + s)); bytes_tls=$((bytes_tls + b))
      fi
      c0=$(cpu_ticks "$ssh_pid"); d0=$(cpu_ticks $(sshd_work_pids))
      t=$(iperf_run "$ssh_lport" "$streams" "$dir")
      c1=$(cpu_ticks "$ssh_pid"); d1=$(cpu_ticks $(sshd_work_pids))
      put "$label" ssh "$t"
      cpu_ssh=$((cpu_ssh + c1 - c0)); cpu_sshd=$((cpu_sshd + d1 - d0)); bytes_ssh=$((bytes_ssh + $(cat "$work/bytes")))
      put "$label" socat "$(iperf_run "$socat_port" "$streams" "$dir")"
    done
  done
  put "cpu_client" tunnel "$(per_gib "$cpu_agent" "$bytes_tunnel")"
  put "cpu_client" ssh "$(per_gib "$cpu_ssh" "$bytes_ssh")"
  put "cpu_server" tunnel "$(per_gib "$cpu_server" "$bytes_tunnel")"
  put "cpu_server" ssh "$(per_gib "$cpu_sshd" "$bytes_ssh")"
  put "cpu_both" tunnel "$(per_gib $((cpu_agent + cpu_server)) "$bytes_tunnel")"
  put "cpu_both" ssh "$(per_gib $((cpu_ssh + cpu_sshd)) "$bytes_ssh")"
  if [ -n "$tls_pid" ]; then
    put "cpu_client" tls "$(per_gib "$cpu_agent_tls" "$bytes_tls")"
    put "cpu_server" tls "$(per_gib "$cpu_server_tls" "$bytes_tls")"
    put "cpu_both" tls "$(per_gib $((cpu_agent_tls + cpu_server_tls)) "$bytes_tls")"
  fi
done
fi

# ---- the relay alone: the agent replaced by an echo loop inside the test server ----
# Plain in the tunnel column; over TLS (the loop agent speaking TLS to the TLS
# listener) in the TLS column.
server_usage=$("$server_bin" --help 2>&1 || true)
if want relay && [[ "$server_usage" == *--loop-agent* ]]; then
  start_loop() {  # $1 = column, then extra options; prints "<pid> <public port>"
    local col=$1 pid
    shift
    setsid "$server_bin" --loop-agent "$iperf_port" "$@" > "$work/loop-$col.out" 2>"$work/loop-$col.err" &
    pid=$!
    track "$pid"
    for _ in $(seq 200); do grep -q '^endpoint' "$work/loop-$col.out" 2>/dev/null && break; sleep 0.05; done
    echo "$pid $(grep '^endpoint' "$work/loop-$col.out" | head -1 | sed 's/.*://')"
  }
  declare -A loop_pid loop_public
  read -r "loop_pid[tunnel]" "loop_public[tunnel]" < <(start_loop tunnel)
  if [[ "$server_usage" == *--loop-tls* ]]; then
    read -r "loop_pid[tls]" "loop_public[tls]" < <(start_loop tls --loop-tls --ca-out "$work/loop-ca.pem")
  fi
  for run in $(seq "$runs"); do
    for col in "${!loop_pid[@]}"; do
      for dir in "" "-R"; do
        c0=$(cpu_ticks "${loop_pid[$col]}")
        t=$(iperf_run "${loop_public[$col]}" 1 "$dir")
        c1=$(cpu_ticks "${loop_pid[$col]}")
        put "relay alone 1 stream $([ -n "$dir" ] && echo download || echo upload) Gbit/s" "$col" "$t"
        put "relay_cpu" "$col" "$(per_gib $((c1 - c0)) "$(cat "$work/bytes")")"
      done
    done
  done
fi

# ---- request latency ------------------------------------------------------------
wrk_ms() {  # average latency in ms, or "fail"; the number of requests goes to
            # $work/requests, the requests past wrk's timeout to $work/timeouts
  echo 0 > "$work/requests"; echo - > "$work/timeouts"
  if ! wrk -t "$2" -c "$3" -d "${secs}s" --latency "http://127.0.0.1:$1/index.html" > "$work/wrk.out" 2>&1; then
    echo "wrk on port $1 failed: $(tail -1 "$work/wrk.out")" >&2
    echo "fail"; return
  fi
  local ms timeouts
  read -r ms timeouts < <(wrk_result "$work/wrk.out")
  [ "$ms" = fail ] && { echo "fail"; return; }
  awk '/requests in/ {print $1}' "$work/wrk.out" > "$work/requests"
  echo "$timeouts" > "$work/timeouts"
  echo "$ms"
}
put_wrk() {  # latency row, timeouts row, column, then wrk_ms's arguments
  put "$1" "$3" "$(wrk_ms "$4" "$5" "$6")"
  put "$2" "$3" "$(cat "$work/timeouts")"
}
rss_growth() {  # KiB per 1000 requests: $1 = RSS before, $2 = pid
  awk -v a="$1" -v b="$(rss_kib "$2")" -v n="$(cat "$work/requests")" 'BEGIN {printf "%.1f", (n > 0 ? (b - a) * 1000 / n : 0)}'
}
if want wrk; then
for run in $(seq "$runs"); do
  for c in 1 64; do
    t=1; [ $c -gt 1 ] && t=4
    lat="wrk -c$c average latency ms"
    late="wrk -c$c requests past 2 s (not in average)"
    put_wrk "$lat" "$late" direct "$web_port" $t $c
    # The floor: what any two relaying processes cost here (one request at a time).
    if [ $c = 1 ] && [ -n "$web_bare" ]; then
      put_wrk "$lat, two bare relays" "wrk -c1 requests past 2 s, two bare relays" direct "$web_bare" 1 1
    fi
    # Every request is a new data channel: whatever a channel leaves behind shows here.
    agent_rss=$(rss_kib "$agent_pid"); server_rss=$(rss_kib "$server_pid")
    put_wrk "$lat" "$late" tunnel "$web_tunnel" $t $c
    if [ $c = 1 ]; then
      put "RSS growth per 1000 channels, KiB: agent" tunnel "$(rss_growth "$agent_rss" "$agent_pid")"
      put "RSS growth per 1000 channels, KiB: test server" tunnel "$(rss_growth "$server_rss" "$server_pid")"
    fi
    put_wrk "$lat" "$late" ssh "$web_ssh" $t $c
    put_wrk "$lat" "$late" socat "$web_socat" $t $c
  done
done
fi

# ---- memory ---------------------------------------------------------------------
if want memory; then
idle_port=$(free_port)
# The service counts the connections it holds open: each one is a data channel
# through the agent, so the count says whether the channels measured below exist.
# A connection closed by its peer leaves the count, wait_port's probe among them.
/usr/bin/python3 - "$idle_port" "$work/idle.count" <<'PY' &
import os, selectors, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
sel = selectors.DefaultSelector(); sel.register(s, selectors.EVENT_READ)
held = 0
while True:
    for key, _ in sel.select():
        if key.fileobj is s:
            c, _ = s.accept(); sel.register(c, selectors.EVENT_READ); held += 1
            continue
        try:
            if key.fileobj.recv(4096):
                continue
        except OSError:
            pass
        sel.unregister(key.fileobj); key.fileobj.close(); held -= 1
    with open(sys.argv[2] + ".tmp", "w") as f: f.write(str(held))
    os.replace(sys.argv[2] + ".tmp", sys.argv[2])
PY
track "$!"
wait_port "$idle_port"
read -r idle_agent idle_tunnel < <(publish "$work/plain" tcp "$idle_port")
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
for _ in $(seq 400); do [ "$(cat "$work/idle.count" 2>/dev/null)" = 1000 ] && break; sleep 0.05; done
sleep 1
rss1=$(rss_kib "$idle_agent")
put "agent RSS idle, MiB" tunnel "$(awk "BEGIN{printf \"%.1f\", $rss0/1024}")"
channels=$(cat "$work/idle.count" 2>/dev/null || echo 0)
if [ "$channels" = 1000 ]; then
  put "agent RSS per idle channel, KiB (goal <= 8)" tunnel "$(awk "BEGIN{printf \"%.1f\", ($rss1-$rss0)/1000}")"
else
  echo "only $channels of 1000 idle channels reached the service" >&2
  put "agent RSS per idle channel, KiB (goal <= 8)" tunnel "fail"
fi
kill "$holder" 2>/dev/null || true
fi

# ---- UDP ------------------------------------------------------------------------
if want udp; then
# Echoed datagrams per second: 64-byte datagrams, 32 in flight, the same client,
# echo service, duration and loss rule (200 ms without an echo) for every column;
# the lost share is printed beside it (bench/udp_rate.py).
udp_port=$(free_port)
setsid /usr/bin/python3 bench/udp_rate.py echo "$udp_port" &
track "$!"
read -r _ udp_tunnel < <(publish "$work/plain" udp "$udp_port")
udp_socat=$(free_port)
setsid socat "UDP-LISTEN:$udp_socat,bind=127.0.0.1,fork,reuseaddr" "UDP:127.0.0.1:$udp_port" 2>/dev/null &
track "$!"
sleep 0.3
udp_row="UDP echoed datagrams/s (64 B, 32 in flight)"
udp_loss_row="UDP datagrams lost % (same runs)"
for run in $(seq "$runs"); do
  for col in direct tunnel socat; do
    case $col in direct) p=$udp_port ;; tunnel) p=$udp_tunnel ;; socat) p=$udp_socat ;; esac
    read -r r l < <(/usr/bin/python3 bench/udp_rate.py rate "$p" "$secs")
    put "$udp_row" "$col" "$r"
    put "$udp_loss_row" "$col" "$l"
  done
done
fi

# ---- the table --------------------------------------------------------------------
title() {
  case "$1" in
    rtt) echo "loaded round trip ms (probe, 1-stream runs)" ;;
    ceiling) echo "64 KiB window ceiling Gbit/s (from it)" ;;
    cpu_client) echo "CPU s/GiB client side (agent | ssh)" ;;
    cpu_server) echo "CPU s/GiB server side (test server | sshd)" ;;
    cpu_both) echo "CPU s/GiB both sides" ;;
    relay_cpu) echo "CPU s/GiB relay alone (server+loop agent)" ;;
    *) echo "$1" ;;
  esac
}
cols=(direct tunnel tls ssh socat)
printf '\nTunnel benchmark (qvx agent, %ss per figure, median (range) of %s runs, loopback)\n' "$secs" "$runs"
printf '%-46s' "measure"; printf ' %20s' "direct" "tunnel" "tunnel TLS" "ssh -L" "socat"; printf '\n'
# The iperf3 rows first, then what explains them, then the rest in measuring order.
ordered=()
for r in "${row_order[@]}"; do [[ "$r" == iperf3* ]] && ordered+=("$r"); done
for r in rtt ceiling cpu_client cpu_server cpu_both; do [[ " ${row_order[*]} " == *" $r "* ]] && ordered+=("$r"); done
for r in "${row_order[@]}"; do [[ " ${ordered[*]} " == *" $r "* ]] || ordered+=("$r"); done
for r in "${ordered[@]}"; do
  printf '%-46s' "$(title "$r")"
  for c in "${cols[@]}"; do printf ' %20s' "$(summary ${val["$r|$c"]:-})"; done
  printf '\n'
done
# Ratios of the medians against ssh -L, where both exist.
printf '\n%-46s %20s %20s\n' "tunnel / ssh -L (medians)" "plain" "TLS"
for r in "${ordered[@]}"; do
  case "$r" in iperf3*|cpu_*) ;; *) continue ;; esac
  s=$(summary ${val["$r|ssh"]:-} | awk '{print $1}')
  t=$(summary ${val["$r|tunnel"]:-} | awk '{print $1}')
  l=$(summary ${val["$r|tls"]:-} | awk '{print $1}')
  [ "$s" = "-" ] && continue
  printf '%-46s %20s %20s\n' "$(title "$r")" "$( [ "$t" != "-" ] && ratio "$t" "$s" || echo -)" "$( [ "$l" != "-" ] && ratio "$l" "$s" || echo -)"
done
