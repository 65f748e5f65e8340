#!/usr/bin/env bash
# Checks the report parsing of bench/lib.sh on wrk reports captured from wrk 4.1
# (a figure the benchmarks print can only be as right as its parsing); no wrk needed.
#
#   bash bench/lib_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_work_dir

# 16 connections to a service that leaves one request in 40 unanswered for 3 s.
cat > "$work/timeouts" <<'WRK'
Running 8s test @ http://127.0.0.1:18231/slow
  2 threads and 16 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency    44.61ms    6.40ms 209.50ms   97.79%
    Req/Sec    68.95     26.85   160.00     63.13%
  Latency Distribution
     50%   44.00ms
     75%   44.32ms
     90%   48.00ms
     99%   49.27ms
  1103 requests in 8.02s, 229.87KB read
  Socket errors: connect 0, read 0, write 0, timeout 18
Requests/sec:    137.50
Transfer/sec:     28.66KB
WRK
# A service that closes every connection unanswered.
cat > "$work/read-errors" <<'WRK'
Running 1s test @ http://127.0.0.1:18232/
  1 threads and 2 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     0.00us    0.00us   0.00us    -nan%
    Req/Sec     0.00      0.00     0.00      -nan%
  Latency Distribution
     50%    0.00us
     75%    0.00us
     90%    0.00us
     99%    0.00us
  0 requests in 1.10s, 0.00B read
  Socket errors: connect 0, read 15104, write 0, timeout 0
Requests/sec:      0.00
Transfer/sec:       0.00B
WRK
# The others differ from these in a line or two.
grep -v 'Socket errors' "$work/timeouts" > "$work/clean"
sed 's/44\.61ms/812.50us/' "$work/clean" > "$work/microseconds"
sed 's/44\.61ms/1.25s/; s/timeout 18/timeout 40/' "$work/timeouts" > "$work/seconds"
sed '/requests in/a\  Non-2xx or 3xx responses: 44' "$work/clean" > "$work/non-2xx"
sed '/requests in/a\  Non-2xx or 3xx responses: 2' "$work/timeouts" > "$work/non-2xx-and-timeouts"
sed 's/connect 0/connect 3/' "$work/timeouts" > "$work/connect-errors"
sed 's/write 0/write 1/' "$work/timeouts" > "$work/write-errors"
echo "unable to connect to 127.0.0.1:18231 Connection refused" > "$work/no-report"

failures=0
while read -r sample expected; do
  got=$(wrk_result "$work/$sample" 2>/dev/null)
  if [ "$got" != "$expected" ]; then
    echo "wrk_result on $sample: got '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
clean                 44.610 0
timeouts              44.610 18
microseconds          0.812 0
seconds               1250.000 40
non-2xx               fail
non-2xx-and-timeouts  fail
connect-errors        fail
read-errors           fail
write-errors          fail
no-report             fail
CASES
# The reason for a failed run reaches stderr.
reason=$(wrk_result "$work/read-errors" 2>&1 >/dev/null)
[[ "$reason" == *"read 15104"* ]] || { echo "no reason given for read errors: '$reason'" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "bench/lib.sh: wrk reports parsed right"
exit $((failures > 0))
