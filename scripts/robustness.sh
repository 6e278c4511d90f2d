#!/usr/bin/env bash
# The robustness checks: side by side, every fuzz target (replay, then a
# bounded run) and the unit and integration suites under ASan+UBSan and
# under ThreadSanitizer; then, on the whole machine, the cloud-drive suites
# in an optimised, hardened tree, as users run them. Each has a build tree
# of its own. Logs go to
# build/robustness/; a failure prints the end of its log.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=build/robustness
mkdir -p "$logs"
cores=$(nproc)
share=$(( cores / 3 > 0 ? cores / 3 : 1 ))

# On a small machine the extra runs shrink to fit CI's time; the unit,
# integration, page and end-to-end suites always run whole before this. What
# is left out is said in the last lines.
left_out=()
if [ -z "${KELTROVE_FUZZ_SECONDS:-}" ]; then
  # 30 s a target on 8 cores or more, in proportion below that.
  export KELTROVE_FUZZ_SECONDS=$(( cores >= 8 ? 30 : (30 * cores + 7) / 8 ))
  [ "$KELTROVE_FUZZ_SECONDS" -ge 30 ] ||
    left_out+=("fuzzing ran ${KELTROVE_FUZZ_SECONDS} s a target instead of 30 s (${cores} cores)")
fi
if [ -z "${KELTROVE_TSAN_SCOPE:-}" ] && [ "$cores" -lt 4 ]; then
  export KELTROVE_TSAN_SCOPE=threaded
  left_out+=("ThreadSanitizer ran only the cloud drive, cloud files and framework suites, not the rest (${cores} cores, fewer than 4)")
fi

# The window and keyring tests need a display and a session bus of their own.
wrap=()
if command -v xvfb-run >/dev/null 2>&1 && command -v dbus-run-session >/dev/null 2>&1; then
  wrap=(xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session --)
fi

names=(fuzz asan tsan)
KELTROVE_FUZZ_JOBS=$share KELTROVE_FUZZ_BUILD_JOBS=$cores bash scripts/fuzz.sh >"$logs/fuzz.log" 2>&1 &
pids=($!)
KELTROVE_SANITIZE_JOBS=$share KELTROVE_SANITIZE_BUILD_JOBS=$cores "${wrap[@]}" bash scripts/sanitize.sh asan >"$logs/asan.log" 2>&1 &
pids+=($!)
# Two xvfb-run -a started at the same moment can pick the same display.
sleep 5
KELTROVE_SANITIZE_JOBS=$share KELTROVE_SANITIZE_BUILD_JOBS=$cores "${wrap[@]}" bash scripts/sanitize.sh tsan >"$logs/tsan.log" 2>&1 &
pids+=($!)

status=0
passed=0
failed=0
# Says how one stage ended, from its exit status and its log.
report() {
  local name=$1 rc=$2
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    echo "robustness $name: ok ($(grep -E 'tests passed|passed, [0-9]+ failed' "$logs/$name.log" | tail -n 1))"
  else
    failed=$((failed + 1))
    status=1
    echo "robustness $name: FAILED, end of $logs/$name.log:"
    tail -n 80 "$logs/$name.log"
  fi
}
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  report "${names[$i]}" "$rc"
done
# Alone, so that its timing-sensitive drills do not share the cores with
# the sanitizer runs.
rc=0
"${wrap[@]}" bash scripts/sanitize.sh optimised >"$logs/optimised.log" 2>&1 || rc=$?
report optimised "$rc"
for line in "${left_out[@]}"; do echo "robustness left out: $line"; done
echo "robustness: $passed passed, $failed failed"
exit $status
