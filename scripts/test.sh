#!/usr/bin/env bash
# Installs what is missing, builds qvx and its tests, and runs the whole suite.
# QVX_JOBS caps the build's and the tests' parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=${QVX_JOBS:-$(nproc)}

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, built with
# warnings as errors. Besides memory faults of our own, this catches GCC 12's double
# free of a temporary built inside a co_await call's arguments (see CONTRIBUTING.md).
# (The sanitizers' false "maybe uninitialized" reports are silenced in this build;
# the plain build at the end checks that warning.)
cmake --preset asan -DQVX_WERROR=ON >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --preset asan -j "$jobs"

# The async primitives, their stress tests and the session's message loop (its
# reader, doorbell and queues meet threads: the test server and the test's own)
# once more under ThreadSanitizer.
# Not the start-up tests: their stop signals go to forked children, and the
# sanitizer, which takes every signal first and runs the program's handler later,
# now and then never runs it (seen under load: 18 of 360 runs, the handler never
# called, nothing left pending in the kernel). They run in the pass above.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target qvx_common_tests qvx_client_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" ctest --preset tsan -j "$jobs" \
  -R '^(Async|FairChannel|SendWindow|TestServer|SessionLoop|SessionReconnect|LogWriter)'

# Without a sanitizer and with warnings as errors: the agent itself, and the memory
# measurements that a sanitizer's allocator and shadow memory would make
# meaningless. The tests were built and run above; only the common ones again here.
# The benchmarks are compiled, not run, so that they cannot rot unseen; the
# parsing of the reference tools' reports is checked on captured reports.
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs" --target qvx qvx_common_tests qvx_benchmarks
bash bench/lib_test.sh
build/ci/tests/qvx_common_tests --gtest_filter='CodecMemoryBudget.*:CodecAllocations.*'

# The release a user installs: the optimised agent, its archive and its .deb, which
# must install with dpkg and run from /usr/bin.
QVX_JOBS=$jobs bash scripts/package-check.sh
