#!/usr/bin/env bash
# Downloads, extraction and the bug report, each against a reference run on the
# same machine in the same run:
#   1 GiB over loopback HTTPS: the agent (progress on) vs `curl -o`   goal >= 0.9x
#   200 MiB zip with 10 000 entries: the agent vs `unzip -q`          goal >= 0.8x
#   report with three 10 MiB logs: time and peak RSS                  goal < 150 MB
# Needs scripts/install-deps.sh --bench and the bench preset built (cmake --preset bench && cmake --build --preset bench
# --target downloads_tool) and curl, unzip, zip, openssl, /usr/bin/python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
tool=${TOOL:-$root/build/bench/bench/downloads_tool}
peer=$root/tests/data/http/http_peer.py
work=$(mktemp -d /tmp/qvx-dl-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

source "$here/lib.sh"  # free_port, wait_port
now() { date +%s.%N; }
ratio() { /usr/bin/python3 -c "print(f'{$1/$2:.2f}')"; }
best_of() { # best_of N cmd...: the shortest wall time of N runs
  local n=$1; shift; local best=
  for _ in $(seq "$n"); do
    local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now)
    local t; t=$(/usr/bin/python3 -c "print($t1-$t0)")
    if [ -z "$best" ] || /usr/bin/python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best=$t; fi
  done
  echo "$best"
}

# ---- 1 GiB over loopback HTTPS --------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/srv"
port=$(free_port)
/usr/bin/python3 "$peer" "$port" "$work/srv" "$work/cert.pem" "$work/key.pem" 2>/dev/null & pids+=($!)
wait_port "$port"
url="https://127.0.0.1:$port/big/$((1024*1024*1024))"
agent_dl() { rm -f "$work/agent.bin"; "$tool" download "$url" "$work/agent.bin" "$work/cert.pem"; }
curl_dl() { rm -f "$work/curl.bin"; curl -s --cacert "$work/cert.pem" -o "$work/curl.bin" "$url"; }
curl_t=$(best_of 3 curl_dl)
agent_t=$(best_of 3 agent_dl)
cmp -s "$work/agent.bin" "$work/curl.bin" || { echo "download: files differ"; exit 1; }
rm -f "$work/agent.bin" "$work/curl.bin"
echo "download 1 GiB https: curl ${curl_t}s, agent ${agent_t}s, speed ratio agent/curl $(ratio "$curl_t" "$agent_t")x (goal >= 0.9)"

# ---- 200 MiB zip with 10 000 entries ---------------------------------------------
/usr/bin/python3 - "$work/z" <<'PY'
import os, sys, random
root = sys.argv[1]
rnd = random.Random(1)
words = [b"alpha", b"beta", b"gamma", b"delta", b"tunnel", b"channel", b"credit", b"window"]
for d in range(100):
    os.makedirs(f"{root}/top/d{d}", exist_ok=True)
    for f in range(99):
        # Half compressible text, half random bytes: about 20 KiB each, 200 MiB in all.
        if (d + f) % 2:
            data = b" ".join(rnd.choice(words) for _ in range(3500))[:21000]
        else:
            data = os.urandom(21000)
        open(f"{root}/top/d{d}/f{f}", "wb").write(data)
PY
(cd "$work/z" && zip -qr "$work/big.zip" top)
entries=$(unzip -Z1 "$work/big.zip" | wc -l)
unzip_ref() { rm -rf "$work/u1"; mkdir -p "$work/u1"; unzip -q "$work/big.zip" -d "$work/u1"; }
agent_unzip() { rm -rf "$work/u2"; "$tool" unzip "$work/big.zip" "$work/u2"; }
unzip_t=$(best_of 3 unzip_ref)
agent_t=$(best_of 3 agent_unzip)
diff -r "$work/u1" "$work/u2" >/dev/null || { echo "unzip: trees differ"; exit 1; }
size=$(du -sm "$work/u1" | cut -f1)
rm -rf "$work/u1" "$work/u2" "$work/z"
echo "unzip ${size} MiB, ${entries} entries: unzip -q ${unzip_t}s, agent ${agent_t}s, speed ratio agent/unzip $(ratio "$unzip_t" "$agent_t")x (goal >= 0.8)"

# ---- report with three 10 MiB logs ----------------------------------------------
mkdir -p "$work/cache/quorvex" "$work/tmp" "$work/rsrv"
for n in "" .1 .2; do
  /usr/bin/python3 -c "
import random, sys
r = random.Random(7)
lines = []
size = 0
while size < 10 * 1024 * 1024:
    l = f'2026-12-16 12:00:{r.randrange(60):02d} DEBUG quorvex_client::session: channel {r.randrange(10**6)} credit {r.randrange(65536)}\n'
    lines.append(l); size += len(l)
open(sys.argv[1], 'w').write(''.join(lines))" "$work/cache/quorvex/client.log$n"
done
printf 'server = "http://127.0.0.1/"\ntoken = "x"\n' > "$work/client.toml"
rport=$(free_port)
/usr/bin/python3 "$peer" "$rport" "$work/rsrv" 2>/dev/null & pids+=($!)
wait_port "$rport"
out=$(XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp" "$tool" report "http://127.0.0.1:$rport/" "$work/client.toml")
secs=$(echo "$out" | awk '/seconds/ {print $2}')
rss=$(echo "$out" | awk '/maxrss_kib/ {printf "%.1f", $2/1024}')
echo "report with 3 x 10 MiB logs: ${secs}s, peak RSS ${rss} MB (goal < 150 MB)"
