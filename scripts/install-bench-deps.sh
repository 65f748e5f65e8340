#!/usr/bin/env bash
# The Debian packages of the benchmarks' reference programs (bench/), beside what
# the build needs; kept out of CI's install. Idempotent; needs root or sudo.
set -euo pipefail
exec bash "$(dirname "$0")/install-deps.sh" --bench
