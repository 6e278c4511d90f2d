#!/usr/bin/env bash
# Builds the client and starts it. KELTROVE_PUBLIC_ORIGIN, when set, is the
# service origin the client is built for (kept for later runs); arguments go
# to the client.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
configure=(-S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
# A tree configured before keeps its generator; a new one is made with Ninja.
[ -f build/release/CMakeCache.txt ] || configure+=(-G Ninja)
if [ -n "${KELTROVE_PUBLIC_ORIGIN:-}" ]; then
  configure+=("-DKELTROVE_PUBLIC_ORIGIN=${KELTROVE_PUBLIC_ORIGIN}")
fi
cmake "${configure[@]}"
cmake --build build/release --target keltrove-desktop
exec build/release/src/keltrove-desktop "$@"
