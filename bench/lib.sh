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

# wrk's report in file $1 as "<average latency ms> <timeouts>", or "fail" with the
# reason on stderr. A request unanswered after wrk's timeout (2 s) is left out of
# its latency figures and counted apart; under many connections every relay has a
# few, so they are a figure of their own. Errors answered fast would look like a
# fast relay: any non-2xx/3xx answer or connect, read or write error fails the run.
wrk_result() {
  awk '
    $1 == "Latency" && $2 ~ /^[0-9.]+[a-z]+$/ && lat == "" {
      v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v)
      if (u == "us") lat = v / 1000; else if (u == "ms") lat = v + 0
      else if (u == "s") lat = v * 1000; else if (u == "m") lat = v * 60000
    }
    /Socket errors:/ {
      for (i = 3; i < NF; i += 2) { n = $(i + 1); sub(/,/, "", n); err[$i] = n + 0 }
    }
    /Non-2xx or 3xx responses:/ { bad = $NF + 0 }
    END {
      why = ""
      if (bad > 0) why = bad " non-2xx/3xx answers"
      if (err["connect"] + err["read"] + err["write"] > 0)
        why = why (why == "" ? "" : ", ") "socket errors: connect " err["connect"] ", read " err["read"] ", write " err["write"]
      if (why == "" && lat == "") why = "no latency in its report"
      if (why != "") { print why > "/dev/stderr"; print "fail"; exit }
      printf "%.3f %d\n", lat, err["timeout"]
    }' "$1"
}
