#!/usr/bin/env bash
# Installs what is missing, builds qvx and its tests, and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

# The async primitives, their stress tests and the session's message loop (its
# reader, doorbell and queues meet threads: the test server and the test's own)
# once more under ThreadSanitizer.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target qvx_common_tests qvx_client_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" ctest --preset tsan -j "$jobs" \
  -R '^(Async|FairChannel|SendWindow|TestServer|SessionLoop|SessionReconnect)'
