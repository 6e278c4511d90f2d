#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, replays each seed corpus, then
# fuzzes each target for a bounded time. A crash, a leak-free abort on a
# violated property or a sanitizer report fails the run.
#   scripts/fuzz.sh                 replay, then fuzz every target ${KELTROVE_FUZZ_SECONDS:-30} s
#   scripts/fuzz.sh replay          replay the corpora only
#   scripts/fuzz.sh run NAME [ARGS] fuzz one target (extra libFuzzer arguments)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
seconds=${KELTROVE_FUZZ_SECONDS:-30}
jobs=${KELTROVE_FUZZ_JOBS:-$(nproc)}
build_jobs=${KELTROVE_FUZZ_BUILD_JOBS:-$jobs}
tree=build/fuzz
corpora=tests/fuzz/corpus

# Debian's clang 16 implements what libstdc++ 12 needs for std::expected but
# still reports the older concepts level, which hides <expected>.
cxx_flags="-O1 -U__cpp_concepts -D__cpp_concepts=202002L -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
c_flags="-O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
if [ ! -f "$tree/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -G Ninja -S . -B "$tree" -DCMAKE_BUILD_TYPE=Debug \
    -DBUILD_TESTING=OFF -DKELTROVE_FUZZ=ON \
    "-DCMAKE_CXX_FLAGS=$cxx_flags" "-DCMAKE_C_FLAGS=$c_flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
fi
cmake --build "$tree" -j "$build_jobs" --target kt_fuzz_targets

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:print_summary=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
targets=()
for dir in "$corpora"/*/; do targets+=("$(basename "$dir")"); done

replay() {
  local name=$1
  # Given files rather than folders, libFuzzer runs each input once.
  "$tree/tests/fuzz/${name}_fuzz" -runs=1 "$corpora/$name"/* >"$tree/$name.replay.log" 2>&1 || {
    cat "$tree/$name.replay.log"
    echo "fuzz replay $name: FAILED"
    return 1
  }
  echo "fuzz replay $name: $(ls "$corpora/$name" | wc -l) inputs, ok"
}

fuzz() {
  local name=$1
  shift
  local work=$tree/work/$name artifacts=$tree/artifacts/$name
  mkdir -p "$work" "$artifacts"
  # New inputs go to the work folder; the seed corpus in the repository stays as it is.
  "$tree/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$work" "$corpora/$name" >"$tree/$name.fuzz.log" 2>&1 || {
    tail -n 60 "$tree/$name.fuzz.log"
    echo "fuzz $name: FAILED (inputs in $artifacts)"
    return 1
  }
  echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$tree/$name.fuzz.log" | awk '{print $2}') runs, no finding"
}

case "$mode" in
  replay)
    status=0
    for t in "${targets[@]}"; do replay "$t" || status=1; done
    exit $status
    ;;
  run)
    name=${2:?usage: fuzz.sh run NAME [libFuzzer args]}
    shift 2
    replay "$name"
    fuzz "$name" "$@"
    ;;
  all)
    status=0
    for t in "${targets[@]}"; do replay "$t" || status=1; done
    [ $status -eq 0 ] || exit $status
    # The targets run side by side, a few at a time.
    pids=()
    names=()
    for t in "${targets[@]}"; do
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
      fuzz "$t" & pids+=($!); names+=("$t")
    done
    for i in "${!pids[@]}"; do wait "${pids[$i]}" || status=1; done
    [ $status -eq 0 ] && echo "fuzzing: ${#targets[@]} passed, 0 failed" || echo "fuzzing: a target failed"
    exit $status
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac
