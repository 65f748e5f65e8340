#!/usr/bin/env bash
# Where an idle agent's memory is: its resident pages per mapped object (from
# /proc/<pid>/smaps), plain and over TLS, two seconds after its endpoint went
# online. The companion of bench/startup_bench.sh, which gives the totals against
# their goal; this one says which library, heap or stack to look at. Each figure is
# the median of three runs, in KiB. Not run by CI.
#
#   bash bench/idle_maps.sh [qvx-binary]      # default: build/release/client/qvx
#   IDLE_MODES=tls bash bench/idle_maps.sh    # one of the two connections only
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-$PWD/build/release/client/qvx}
server_bin=${QVX_TEST_SERVER:-$PWD/build/dev/tests/qvx-test-server}
[ -x "$bin" ] && [ -x "$server_bin" ] || { echo "build qvx and qvx-test-server first" >&2; exit 1; }

source scripts/throwaway_home.sh

source bench/idle_agent.sh
idle_agent_setup "$bin" "$server_bin"

# One run: "name rss anon" lines, one per mapped object (anonymous mappings by
# their kind), plus "total".
maps_of() {
  /usr/bin/python3 - "$1" <<'PY'
import collections, os, sys
pid = sys.argv[1]
rss = collections.Counter(); anon = collections.Counter()
name = None
for line in open(f"/proc/{pid}/smaps"):
    parts = line.split()
    if not line[0].isupper() or not parts[0].endswith(":"):
        name = os.path.basename(parts[5]) if len(parts) > 5 else "[anon]"
        continue
    if parts[0] == "Rss:": rss[name] += int(parts[1]); rss["total"] += int(parts[1])
    elif parts[0] == "Anonymous:": anon[name] += int(parts[1]); anon["total"] += int(parts[1])
for n in rss:
    print(n, rss[n], anon[n])
PY
}


for mode in ${IDLE_MODES:-plain tls}; do
  if [ "$mode" = plain ]; then conf=$plain_conf out=$plain_out; else conf=$tls_conf out=$tls_out; fi
  for i in 1 2 3; do
    start_idle_agent "$bin" "$conf" "$out"
    maps_of "$idle_pid" >"$work/$mode.$i"
    stop_idle_agent
  done
  echo "== $mode: ${bin#$PWD/} (KiB, median of 3)"
  /usr/bin/python3 - "$work/$mode".{1,2,3} <<'PY'
import statistics, sys
runs = []
for f in sys.argv[1:]:
    runs.append({l.split()[0]: (int(l.split()[1]), int(l.split()[2])) for l in open(f)})
names = sorted(set().union(*runs), key=lambda n: -statistics.median(r.get(n, (0, 0))[0] for r in runs))
print("%-28s %8s %8s" % ("mapping", "Rss", "Anon"))
for n in names:
    rss = statistics.median(r.get(n, (0, 0))[0] for r in runs)
    an = statistics.median(r.get(n, (0, 0))[1] for r in runs)
    if rss >= 4:
        print("%-28s %8d %8d" % (n, rss, an))
PY
done
