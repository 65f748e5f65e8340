#!/usr/bin/env bash
# Start-up time and idle memory of the agent, release and dev builds, each beside
# a reference measured in the same run, and both against their goals. Not run by
# CI.
#
#   bash bench/startup_bench.sh            # builds what it needs
#   QVX_BINS="a/qvx b/qvx" bash bench/startup_bench.sh   # other executables
#
# Start-up: `qvx get server` with a throw-away configuration against /bin/true
# (hyperfine, 200 runs after 20 warm-ups); the ratio of the medians (goal: 2x).
# Idle memory: VmRSS of `qvx publish tcp` connected to the test server, plain and
# over TLS, two seconds after its endpoint went online (goal: 8 MiB), against an
# idle socat listener (a small tool with OpenSSL linked, as the agent has); beside
# it the anonymous part (heap, stacks: what the agent itself allocated) and the
# threads. The rest is file pages the agent and its libraries mapped, shared with
# the page cache; how many of them count is up to the kernel's fault-around.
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

source bench/idle_agent.sh
idle_agent_setup "${QVX_BINS%% *}" "$server_bin"

field_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

idle_rss() {  # one run: "rss anon threads" of the agent, in KiB
  start_idle_agent "$1" "$2" "$3"
  echo "$(field_kib "$idle_pid" VmRSS) $(field_kib "$idle_pid" RssAnon) $(field_kib "$idle_pid" Threads)"
  stop_idle_agent
}

socat_rss() {
  socat TCP-LISTEN:0,bind=127.0.0.1 - >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep 1
  field_kib "$pid" VmRSS
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

mib() { /usr/bin/python3 -c "print('%.1f' % ($1 / 1024))"; }
verdict() { /usr/bin/python3 -c "print('met' if $1 <= $2 else 'missed')"; }

printf '%-34s %22s %18s %18s %10s %8s\n' "executable" "start / /bin/true" "CPU / /bin/true" "qvx ms (true ms)" "libraries" "goal 2x"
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
  printf '%-34s %22s %18s %18s %10s %8s\n' "${bin#$PWD/}" "$rm ($rlo-$rhi)" "$cm ($clo-$chi)" "$mm ($tm)" "$libs" \
    "$(verdict "$rm" 2)"
done

echo
printf '%-34s %6s %18s %12s %16s %8s %9s\n' "executable" "mode" "idle RSS MiB" "/ idle socat" "anonymous MiB" "threads" "goal 8MiB"
: >"$work/socat"
for _ in 1 2 3; do socat_rss >>"$work/socat"; done
read -r sm _ _ < <(stats <"$work/socat")
for bin in $QVX_BINS; do
  for mode in plain tls; do
    if [ "$mode" = plain ]; then conf=$plain_conf out=$plain_out; else conf=$tls_conf out=$tls_out; fi
    : >"$work/rss"; : >"$work/anon"; : >"$work/threads"
    for _ in 1 2 3; do
      read -r rss anon threads < <(idle_rss "$bin" "$conf" "$out")
      echo "$rss" >>"$work/rss"; echo "$anon" >>"$work/anon"; echo "$threads" >>"$work/threads"
    done
    read -r m lo hi < <(stats <"$work/rss")
    read -r am alo ahi < <(stats <"$work/anon")
    read -r tn _ _ < <(stats <"$work/threads")
    ratio=$(/usr/bin/python3 -c "print('%.2f' % ($m / $sm))")
    printf '%-34s %6s %18s %12s %16s %8s %9s\n' "${bin#$PWD/}" "$mode" "$(mib "$m") ($(mib "$lo")-$(mib "$hi"))" \
      "$ratio" "$(mib "$am") ($(mib "$alo")-$(mib "$ahi"))" "${tn%.*}" "$(verdict "$m" 8192)"
  done
done
echo "idle socat: $(mib "$sm") MiB; goals: start <= 2x /bin/true (release), idle agent <= 8 MiB"
