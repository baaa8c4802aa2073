#!/usr/bin/env bash
# Sets up this machine (as root, Debian 12) and builds and tests twice, with warnings as errors:
# first a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, compiled in unity
# batches, then the tests again on a plain RelWithDebInfo build (no sanitizers; no fuzz corpus
# replays) compiled file by file: the sanitizers' timing and allocator hide some faults, and they
# see none in the libraries they do not instrument.
# Arguments are passed to both ctest runs (e.g. -R Discovery).
# For several checkouts side by side: QUORVI_BUILD_DIR (the sanitizer build), QUORVI_PLAIN_BUILD_DIR
# (the plain build), QUORVI_XVFB_DISPLAY (a number) and QUORVI_SKIP_BOOTSTRAP=1;
# scripts/test-private.sh also gives the run its own network. QUORVI_BUILDS="sanitize" (or "plain")
# builds and tests only that one.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -n "${QUORVI_SKIP_BOOTSTRAP:-}" ] || bash scripts/bootstrap.sh

BUILDS=${QUORVI_BUILDS:-sanitize plain}
for kind in $BUILDS; do
  case $kind in
    sanitize | plain) ;;
    *) echo "QUORVI_BUILDS: unknown build '$kind' (sanitize, plain)" >&2; exit 2 ;;
  esac
done
SANITIZE_BUILD=${QUORVI_BUILD_DIR:-build-ci}
PLAIN_BUILD=${QUORVI_PLAIN_BUILD_DIR:-build-plain}
# Jobs follow the cores this run may use (nproc honours a taskset affinity).
JOBS=$(nproc)

# configure DIR TYPE SANITIZE UNITY BENCH REPLAY FLAGS: a build with warnings as errors and the
# tests; UNITY, BENCH and REPLAY (ON or OFF) compile in unity batches, build the benchmarks and
# replay the fuzz corpora; FLAGS are the compiler flags of build type TYPE.
configure() {
  cmake -S . -B "$1" -G Ninja \
    -DCMAKE_BUILD_TYPE="$2" \
    -DQUORVI_WERROR=ON \
    -DQUORVI_SANITIZE="$3" \
    -DQUORVI_BUILD_TESTS=ON \
    -DQUORVI_UNITY="$4" \
    -DQUORVI_BUILD_BENCH="$5" \
    -DQUORVI_FUZZ_REPLAY="$6" \
    "-DCMAKE_C_FLAGS_${2^^}=$7" "-DCMAKE_CXX_FLAGS_${2^^}=$7"
}
# -g1 keeps the line tables the sanitizers' stack traces (and a debugger's backtrace) need and drops
# the rest of the debug information (smaller objects, faster links).
# Unity batches compile the sanitizer build's libraries and tests in fewer passes over the shared
# headers; the plain build compiles each file on its own, as a maintainer's default build does, so
# a file that leans on what another file of its batch included fails to compile here. That costs
# the plain build less: at -O2 code generation outweighs the headers, which are most of an -O0 file.
# The benchmarks are built (not run) in the plain build only, file by file, so they keep compiling
# and the file-by-file build holds every target; the fuzz corpora are replayed on the sanitizer build
# only: once is enough, and the replays are there for the sanitizers (their programs, one file each,
# are never batched).

# Each test program runs its tests in a shuffled order, so a test that leans on what another left
# behind shows. QUORVI_TEST_SEED=<seed> repeats the order of a run (the same on both builds).
export GTEST_SHUFFLE=1
export GTEST_RANDOM_SEED=${QUORVI_TEST_SEED:-$((RANDOM % 99999 + 1))}
echo "Tests shuffled with seed $GTEST_RANDOM_SEED (QUORVI_TEST_SEED=$GTEST_RANDOM_SEED repeats it)"

export QT_QPA_PLATFORM=offscreen
# Locals live in frames of their own on the heap, so a use of one after its function returned is
# reported with the function that owned it, not as a use of whatever frame took its place.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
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

# Each build is built and tested in turn; the plain build is tested even when the sanitizer
# build's tests failed, and the run fails if either did.
FAILED=""
for kind in $BUILDS; do
  case $kind in
    sanitize) build=$SANITIZE_BUILD; configure "$build" Debug ON ON OFF ON "-g1" ;;
    plain) build=$PLAIN_BUILD; configure "$build" RelWithDebInfo OFF OFF ON OFF "-O2 -g1 -DNDEBUG" ;;
  esac
  cmake --build "$build" --parallel "$JOBS"
  echo "Tests of the $kind build ($build)"
  ctest --test-dir "$build" --output-on-failure --parallel "$JOBS" --timeout 300 "$@" || FAILED="$FAILED $kind"
done
if [ -n "$FAILED" ]; then
  echo "Tests failed on:$FAILED" >&2
  exit 1
fi
