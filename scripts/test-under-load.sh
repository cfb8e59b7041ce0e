#!/usr/bin/env bash
# Runs the test command (bash scripts/test.sh) N times in a row while
# stress-ng keeps every core busy twice over, and stops at the first failure
# with its log. This is how a change to a threaded test is checked before it
# lands; it is not part of CI.
#   bash scripts/test-under-load.sh [N]     N runs (default: $RUNS, else 3)
#   LOAD_WORKERS   stress-ng CPU workers (default: 2 x the number of CPUs)
#   LOG_DIR        where each run's log is kept (default: build/under-load)
# Everything else in the environment (FUZZ_SECONDS, JOBS) goes to test.sh.
# The whole-system test runs here with both sound servers: PipeWire, as in
# CI, and PulseAudio (PLEQ_SYSTEM_TEST_PULSEAUDIO=1 unless set otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${1:-${RUNS:-3}}
if ! [[ "$RUNS" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [runs]   (runs: a positive whole number, not '$RUNS')" >&2
  exit 2
fi
LOAD_WORKERS=${LOAD_WORKERS:-$((2 * $(nproc)))}
LOG_DIR=${LOG_DIR:-build/under-load}
export PLEQ_SYSTEM_TEST_PULSEAUDIO=${PLEQ_SYSTEM_TEST_PULSEAUDIO:-1}

# test.sh would install it too, but the load starts before test.sh does.
if ! command -v stress-ng >/dev/null; then
  bash scripts/install-deps.sh
fi
mkdir -p "$LOG_DIR"

# stress-ng is ours: it ends with this script however the script ends
# (success, a failed run, Ctrl-C, a kill), never left loading the machine.
stress_pid=""
test_pid=""
stop_load() {
  if [[ -n "$test_pid" ]]; then
    # The test command runs in its own session: its whole group goes.
    kill -TERM -- "-$test_pid" 2>/dev/null || true
    wait "$test_pid" 2>/dev/null || true
    test_pid=""
  fi
  if [[ -n "$stress_pid" ]]; then
    kill -TERM "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# --timeout 0: runs until stopped; its own output would drown the summary.
stress-ng --cpu "$LOAD_WORKERS" --timeout 0 --quiet &
stress_pid=$!
sleep 2
if ! kill -0 "$stress_pid" 2>/dev/null; then
  echo "stress-ng did not start" >&2
  exit 1
fi
echo "load: stress-ng --cpu $LOAD_WORKERS on $(nproc) CPUs; logs in $LOG_DIR"

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

for ((run = 1; run <= RUNS; run++)); do
  log="$LOG_DIR/run-$run.log"
  printf 'run %d/%d: started %s, load average %s\n' "$run" "$RUNS" "$(date +%T)" "$(loadavg)"
  start=$(date +%s)
  # Started in the background and waited for, so that a signal to this
  # script is handled at once (and ends the run with the load).
  setsid bash scripts/test.sh >"$log" 2>&1 </dev/null &
  test_pid=$!
  if wait "$test_pid"; then
    status=0
  else
    status=$?
  fi
  test_pid=""
  secs=$(($(date +%s) - start))
  printf 'run %d/%d: %s after %dm%02ds, load average %s\n' "$run" "$RUNS" \
    "$([[ $status == 0 ]] && echo passed || echo "FAILED (exit $status)")" \
    $((secs / 60)) $((secs % 60)) "$(loadavg)"
  if [[ $status != 0 ]]; then
    echo "---- $log: what failed ----"
    # ctest's failed tests, the failed assertions of GoogleTest and pytest,
    # the sanitizers' reports.
    grep -E -A1 '\*\*\*(Failed|Timeout|Exception)|^FAILED |: Failure$|^E  |^\[  FAILED  \]|ERROR: (Address|Undefined|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
      "$log" | head -n 60 || true
    echo "---- $log: its last 60 lines (the whole log stays there) ----"
    tail -n 60 "$log"
    exit "$status"
  fi
done
echo "all $RUNS runs passed under load"
