#!/usr/bin/env bash
# Builds the client for the loopback test origin (release build) with the
# benchmark programs and runs the whole-program benchmarks under a virtual
# display and a session bus.
#   bash bench/run.sh [BUILD_DIR] [-- options for bench/run.mjs]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
shift || true
[ "${1:-}" = "--" ] && shift
# A loopback port of the tree's own, so that trees benchmarking or running
# their end-to-end tests at the same time do not collide.
origin=http://127.0.0.1:$(cmake -DKELTROVE_TREE="$build" -P cmake/loopback_port.cmake)

cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DKELTROVE_BUILD_BENCH=ON -DKELTROVE_PUBLIC_ORIGIN="$origin" >/dev/null
cmake --build "$build" --target keltrove-desktop minimal_webkit first_paint bare_echo page_idle window_control bench_tray_host cloud_drive_mount write_floor relay_floor -j "${BENCH_JOBS:-$(nproc)}"

cmd=(node bench/run.mjs --build "$build" "$@")
if [ -n "${DISPLAY:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec "${cmd[@]}"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "${cmd[@]}"
