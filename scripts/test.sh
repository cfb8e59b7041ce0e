#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal tree, the device under a
# real Linux kernel in a virtual machine, the package on a whole Debian 12
# system in another (tests/system/), an AddressSanitizer +
# UndefinedBehaviorSanitizer tree, a ThreadSanitizer tree for the threaded
# modules, and every fuzz target for a bounded time.
#   FUZZ_SECONDS   seconds per fuzz target (default 20; 0 skips fuzzing)
#   JOBS           parallel build and test jobs (default: number of CPUs)
#   PLEQ_SYSTEM_TEST_PULSEAUDIO=1  the whole-system test also runs with
#                  PulseAudio in place of PipeWire (a second boot)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

step() { printf '\n==== %s ====\n' "$*"; }

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

step "normal tree"
configure_and_build build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/normal --output-on-failure -j "$JOBS" -LE '^(vm|system)$'

step "the device under a real Linux kernel (virtual machine)"
ctest --test-dir build/normal --output-on-failure -L '^vm$'

step "the package on a whole Debian 12 system (virtual machine)"
ctest --test-dir build/normal --output-on-failure -L '^system$'

step "AddressSanitizer + UndefinedBehaviorSanitizer tree"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DPLEQ_SANITIZE=address,undefined -DPLEQ_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

step "ThreadSanitizer tree (threaded modules)"
configure_and_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DPLEQ_SANITIZE=thread -DPLEQ_BUILD_BENCH=OFF
if ctest --test-dir build/tsan -N -L threads | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
    ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -L threads
fi

if [[ "$FUZZ_SECONDS" != 0 ]]; then
  step "fuzz targets, ${FUZZ_SECONDS}s each"
  CC=clang CXX=clang++ configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEQ_BUILD_FUZZ=ON
  shopt -s nullglob
  for fuzzer in build/fuzz/fuzz/fuzz_*; do
    [[ -x "$fuzzer" ]] || continue
    name=$(basename "$fuzzer")
    corpus=$(mktemp -d)
    seeds=fuzz/corpus/${name#fuzz_}
    [[ -d "$seeds" ]] && cp -r "$seeds"/. "$corpus"/
    echo "-- $name"
    "$fuzzer" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
    rm -rf "$corpus"
  done
fi

step "all tests passed"
