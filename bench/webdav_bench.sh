#!/usr/bin/env bash
# WebDAV transfers through the tunnel against the same transfers straight to the
# agent's web server, measured in one run: a PUT and a GET of BENCH_MIB MiB (1024)
# with curl. Each figure is the median of BENCH_RUNS runs (3) with their range; the
# ratio is tunnel / direct (goal: at least 0.5). Not run by CI.
#
#   bash bench/webdav_bench.sh
#   BENCH_MIB=256 BENCH_RUNS=3 QVX_BENCH_NO_INSTALL=1 bash bench/webdav_bench.sh
#
# The agent runs `qvx publish webdav` against the test server over TLS (the
# server's throw-away CA trusted through trusted_root) and installs the web server
# from the test server's HTTPS downloads, a package made from Debian's apache2 by
# scripts/make-httpd-package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ -z "${QVX_BENCH_NO_INSTALL:-}" ]; then
  bash scripts/install-deps.sh
fi
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${QVX_JOBS:-3}" --target qvx qvx-test-server >/dev/null
bin=$root/build/bench
server_bin=${QVX_TEST_SERVER:-$bin/bench/qvx-test-server}
mib=${BENCH_MIB:-1024}
runs=${BENCH_RUNS:-3}

work=$(mktemp -d)
# Each started process gets a process group of its own (setsid); stopping the
# group also stops what it started (the agent's web server has a group of its own
# and goes with the agent).
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -- "-$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/downloads" "$work/share"
bash scripts/make-httpd-package.sh "$work/downloads/httpd-2.4.68-linux.zip"
if [ "$(id -u)" -eq 0 ]; then
  # Started by root, the web server answers as "daemon" (its User directive).
  chmod 0755 "$work"
  chown daemon:daemon "$work/share"
fi

setsid "$server_bin" --tls --ca-out "$work/ca.pem" --downloads "$work/downloads" \
  > "$work/server.out" 2> "$work/server.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^tls ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
tls_hostport=$(awk '$1=="tls"{print $2; exit}' "$work/server.out")
[ -n "$tls_hostport" ] || { echo "the test server did not start with TLS" >&2; cat "$work/server.err" >&2; exit 1; }

home=$work/agent
mkdir -p "$home"
agent_env=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache")
env "${agent_env[@]}" "$bin/client/qvx" set server "https://$tls_hostport" >/dev/null
env "${agent_env[@]}" "$bin/client/qvx" set token bench-token >/dev/null
sed -i "/^\[transport.tls\]/a trusted_root = \"$work/ca.pem\"" "$home/.config/quorvex/client.toml"

env "${agent_env[@]}" setsid "$bin/client/qvx" publish webdav "$work/share" > "$work/agent.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^endpoint' "$work/server.out" && break; sleep 0.05; done
read -r _ guid public < <(grep '^endpoint' "$work/server.out" | head -1)
[ -n "${public:-}" ] || { echo "publishing failed" >&2; cat "$work/agent.log" >&2; exit 1; }
tunnel=http://$public
# The web server is up once its configuration is written and its port answers.
conf=$home/.cache/quorvex/webdav/$guid.conf
for _ in $(seq 600); do
  if [ -f "$conf" ] && curl -s -o /dev/null "$tunnel/"; then break; fi
  sleep 0.1
done
local_port=$(sed -n 's/^Listen 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$conf")
direct=http://127.0.0.1:$local_port
curl -s -f -o /dev/null "$direct/" || { echo "the web server does not answer" >&2; cat "$work/agent.log" >&2; exit 1; }

head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/source.bin"
sum=$(sha256sum < "$work/source.bin" | cut -d' ' -f1)

# MB/s of one transfer; the uploaded file is checked, then removed.
put() {  # $1 = base URL
  local rate
  rate=$(curl -s -f -T "$work/source.bin" -o /dev/null -w '%{speed_upload}' "$1/file.bin") ||
    { echo "PUT through $1 failed" >&2; exit 1; }
  [ "$(sha256sum < "$work/share/file.bin" | cut -d' ' -f1)" = "$sum" ] || { echo "PUT through $1 corrupted the file" >&2; exit 1; }
  echo "$rate"
}
get() {  # $1 = base URL; the file must be there
  local rate
  rate=$(curl -s -f -o "$work/fetched.bin" -w '%{speed_download}' "$1/file.bin") ||
    { echo "GET through $1 failed" >&2; exit 1; }
  [ "$(sha256sum < "$work/fetched.bin" | cut -d' ' -f1)" = "$sum" ] || { echo "GET through $1 corrupted the file" >&2; exit 1; }
  rm -f "$work/fetched.bin"
  echo "$rate"
}

declare -A results
for run in $(seq "$runs"); do
  for where in direct tunnel; do
    base=$direct
    [ "$where" = tunnel ] && base=$tunnel
    results[put_$where]+="$(put "$base") "
    results[get_$where]+="$(get "$base") "
    curl -s -f -X DELETE -o /dev/null "$direct/file.bin"
  done
  echo "run $run of $runs done" >&2
done

/usr/bin/python3 - "$mib" "$runs" "${results[put_direct]}" "${results[put_tunnel]}" \
  "${results[get_direct]}" "${results[get_tunnel]}" <<'EOF'
import statistics, sys
mib, runs = sys.argv[1], sys.argv[2]
def rates(s): return [float(x) / 1e6 for x in s.split()]
rows = [("PUT", rates(sys.argv[3]), rates(sys.argv[4])), ("GET", rates(sys.argv[5]), rates(sys.argv[6]))]
print(f"WebDAV, {mib} MiB per transfer, median of {runs} runs [range], MB/s")
print(f"{'':4} {'direct':>24} {'tunnel':>24} {'tunnel/direct':>22}")
for name, d, t in rows:
    ratios = [b / a for a, b in zip(d, t)]
    fmt = lambda v, p=1: f"{statistics.median(v):.{p}f} [{min(v):.{p}f}-{max(v):.{p}f}]"
    print(f"{name:4} {fmt(d):>24} {fmt(t):>24} {fmt(ratios, 2):>22}")
EOF
