#!/usr/bin/env bash
# Builds everything and runs every test suite (unit, browser, end to end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test

# Browser test packages from the lock file; before configuring, since the page
# tests are registered only when they are there.
(cd tests/js && npm ci --no-audit --no-fund --loglevel=error)

jobs=$(nproc)
# The test tree grants the loopback development origins so the access table is tested whole.
cmake -G Ninja -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DKELTROVE_DEV_ORIGINS=ON
cmake --build build/test -j "$jobs"

# A virtual display and a session bus for the window and desktop-service tests.
status=0
xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session -- \
  ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 900 "$@" || status=$?

# The whole run (no ctest arguments) also fuzzes and runs the sanitizer
# suites; KELTROVE_SKIP_ROBUSTNESS=1 leaves them out.
if [ $# -eq 0 ] && [ -z "${KELTROVE_SKIP_ROBUSTNESS:-}" ]; then
  bash scripts/robustness.sh || status=1
fi
exit $status
