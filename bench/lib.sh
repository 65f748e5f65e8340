# Shell pieces the benchmark scripts share; sourced, never run.
#
# bench_work_dir: a scratch folder in $work, removed on exit together with every
# process recorded with `track`. Each such process should have been started with
# setsid, so that stopping its group also stops what it forked.

bench_work_dir() {
  work=$(mktemp -d "${1:-/tmp/qvx-bench.XXXXXX}")
  trap bench_cleanup EXIT
}
track() { echo "$1" >> "$work/pids"; }
bench_cleanup() {
  if [ -f "$work/pids" ]; then
    while read -r p; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done < "$work/pids"
  fi
  wait 2>/dev/null || true
  rm -rf "$work"
}

# A loopback TCP port that was free a moment ago, and a wait for something to listen on it.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "nothing listens on $1" >&2
  return 1
}

# User plus system clock ticks of the given processes so far.
cpu_ticks() { local t=0; for p in "$@"; do [ -r /proc/$p/stat ] && t=$((t + $(awk '{print $14+$15}' /proc/$p/stat))); done; echo $t; }
