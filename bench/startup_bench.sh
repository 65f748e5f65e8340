#!/usr/bin/env bash
# Start-up time and idle memory of the agent, release and dev builds, each beside
# a reference measured in the same run. Not run by CI.
#
#   bash bench/startup_bench.sh            # builds what it needs
#   QVX_BINS="a/qvx b/qvx" bash bench/startup_bench.sh   # other executables
#
# Start-up: `qvx get server` with a throw-away configuration against /bin/true
# (hyperfine, 200 runs after 20 warm-ups); the ratio of the medians.
# Idle memory: VmRSS of `qvx publish tcp` connected to the test server, two seconds
# after its endpoint went online, against an idle socat listener (a small tool
# with OpenSSL linked, as the agent has).
# Each figure: the median of three runs and their range.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --bench
if [ -z "${QVX_BINS:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j3 --target qvx >/dev/null
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j3 --target qvx qvx-test-server >/dev/null
  QVX_BINS="$PWD/build/release/client/qvx $PWD/build/dev/client/qvx"
fi
server_bin=${QVX_TEST_SERVER:-$PWD/build/dev/tests/qvx-test-server}
runs=${BENCH_RUNS:-200}

source scripts/throwaway_home.sh

# "median min max" of the numbers on stdin.
stats() { /usr/bin/python3 -c 'import sys, statistics as s; v=[float(x) for x in sys.stdin.read().split()]; print("%.2f %.2f %.2f" % (s.median(v), min(v), max(v)))'; }

startup_ratio() {  # one hyperfine run; prints "ratio qvx_ms true_ms cpu_ratio"
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/h.json" /bin/true "$1 get server" >/dev/null 2>&1
  /usr/bin/python3 - "$work/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
t, q = r[0]["median"], r[1]["median"]
cpu = lambda x: x["user"] + x["system"]
print("%.3f %.3f %.3f %.3f" % (q / t, q * 1000, t * 1000, cpu(r[1]) / cpu(r[0])))
PY
}

"$server_bin" >"$work/server.out" 2>"$work/server.err" &
pids+=("$!")
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
server_port=$(head -1 "$work/server.out")

first=${QVX_BINS%% *}
"$first" set server "http://127.0.0.1:$server_port" >/dev/null
"$first" set token bench-token >/dev/null
sed -i '/^\[transport.websocket\]/,/^\[/ s/^tls = true/tls = false/' "$HOME/.config/quorvex/client.toml"

rss_kib() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon/{print $2}' "/proc/$1/status"; }

idle_rss() {  # one run; prints the agent's VmRSS in KiB
  local before pid
  before=$(grep -c '^endpoint' "$work/server.out" || true)
  "$1" publish tcp 9 >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do
    [ "$(grep -c '^endpoint' "$work/server.out" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  sleep 2
  echo "$(rss_kib "$pid") $(anon_kib "$pid")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

socat_rss() {
  socat TCP-LISTEN:0,bind=127.0.0.1 - >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep 1
  rss_kib "$pid"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

printf '%-34s %22s %18s %18s %10s\n' "executable" "start / /bin/true" "CPU / /bin/true" "qvx ms (true ms)" "libraries"
for bin in $QVX_BINS; do
  : >"$work/ratios"; : >"$work/ms"; : >"$work/true"; : >"$work/cpu"
  for _ in 1 2 3; do
    read -r ratio ms true_ms cpu < <(startup_ratio "$bin")
    echo "$ratio" >>"$work/ratios"; echo "$ms" >>"$work/ms"; echo "$true_ms" >>"$work/true"
    echo "$cpu" >>"$work/cpu"
  done
  read -r rm rlo rhi < <(stats <"$work/ratios")
  read -r cm clo chi < <(stats <"$work/cpu")
  read -r mm _ _ < <(stats <"$work/ms")
  read -r tm _ _ < <(stats <"$work/true")
  libs=$(LD_TRACE_LOADED_OBJECTS=1 "$bin" | grep -c '=>' || true)
  printf '%-34s %22s %18s %18s %10s\n' "${bin#$PWD/}" "$rm ($rlo-$rhi)" "$cm ($clo-$chi)" "$mm ($tm)" "$libs"
done

echo
printf '%-34s %22s %14s %22s\n' "executable" "idle RSS MiB" "/ idle socat" "of it anonymous MiB"
: >"$work/socat"
for _ in 1 2 3; do socat_rss >>"$work/socat"; done
read -r sm _ _ < <(stats <"$work/socat")
for bin in $QVX_BINS; do
  : >"$work/rss"; : >"$work/anon"
  for _ in 1 2 3; do
    read -r rss anon < <(idle_rss "$bin")
    echo "$rss" >>"$work/rss"; echo "$anon" >>"$work/anon"
  done
  read -r m lo hi < <(stats <"$work/rss")
  read -r am alo ahi < <(stats <"$work/anon")
  ratio=$(/usr/bin/python3 -c "print('%.2f' % ($m / $sm))")
  mib() { /usr/bin/python3 -c "print('%.1f' % ($1 / 1024))"; }
  printf '%-34s %22s %14s %22s\n' "${bin#$PWD/}" "$(mib "$m") ($(mib "$lo")-$(mib "$hi"))" "$ratio" \
    "$(mib "$am") ($(mib "$alo")-$(mib "$ahi"))"
done
echo "idle socat: $(/usr/bin/python3 -c "print('%.1f' % ($sm / 1024))") MiB; goals: start <= 2x /bin/true (release), idle agent <= 8 MiB"
