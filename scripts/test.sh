#!/usr/bin/env bash
# Sets up this machine (as root, Debian 12), builds with sanitizers and warnings as errors,
# and runs every test. Arguments are passed to ctest (e.g. -R Discovery).
# For several checkouts side by side: QUORVI_BUILD_DIR, QUORVI_XVFB_DISPLAY (a number) and
# QUORVI_SKIP_BOOTSTRAP=1; scripts/test-private.sh also gives the run its own network.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -n "${QUORVI_SKIP_BOOTSTRAP:-}" ] || bash scripts/bootstrap.sh

BUILD=${QUORVI_BUILD_DIR:-build-ci}
cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DQUORVI_WERROR=ON \
  -DQUORVI_SANITIZE=ON \
  -DQUORVI_BUILD_TESTS=ON \
  -DQUORVI_BUILD_BENCH=ON \
  -DQUORVI_UNITY=ON \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
# -g1 keeps the line tables the sanitizers' stack traces need and drops the rest of the debug
# information (smaller objects, faster links); unity batches compile the libraries and tests
# in fewer passes over the shared headers.
# The benchmarks are built (not run) so they keep compiling.
# Jobs follow the cores this run may use (nproc honours a taskset affinity).
JOBS=$(nproc)
cmake --build "$BUILD" --parallel "$JOBS"

# Each test program runs its tests in a shuffled order, so a test that leans on what another left
# behind shows. QUORVI_TEST_SEED=<seed> repeats the order of a run.
export GTEST_SHUFFLE=1
export GTEST_RANDOM_SEED=${QUORVI_TEST_SEED:-$((RANDOM % 99999 + 1))}
echo "Tests shuffled with seed $GTEST_RANDOM_SEED (QUORVI_TEST_SEED=$GTEST_RANDOM_SEED repeats it)"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# Leaks are reported, except the one-time allocations of system libraries (scripts/lsan.supp).
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# X11 tests need a display: a private Xvfb for the run.
if command -v Xvfb >/dev/null && [ -z "${QUORVI_NO_XVFB:-}" ]; then
  DISPLAY_NUMBER=${QUORVI_XVFB_DISPLAY:-97}
  # -noreset: a server reset after its last client leaves refuses the next test's connections.
  Xvfb ":$DISPLAY_NUMBER" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
  export QUORVI_TEST_DISPLAY=":$DISPLAY_NUMBER"
fi
ctest --test-dir "$BUILD" --output-on-failure --parallel "$JOBS" --timeout 300 "$@"
