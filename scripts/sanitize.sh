#!/usr/bin/env bash
# Builds the unit and integration suites in a tree of their own under a
# sanitizer and runs them. Usage: scripts/sanitize.sh asan|tsan|optimised [ctest args...]
#   asan       AddressSanitizer + UndefinedBehaviorSanitizer (build/asan)
#   tsan       ThreadSanitizer (build/tsan)
#   optimised  the build users run: optimised, with the hardening flags of
#              cmake/hardening.cmake (_FORTIFY_SOURCE among them), for the
#              suites of the cloud drive, its files layer and the drills
#              (build/optimised)
# The end-to-end and page suites are left out: they run third-party browsers
# whose own threads and allocators are not ours to check. So are the install
# checks, which test the packaging rather than the code.
# KELTROVE_TSAN_SCOPE=threaded builds and runs only the suites of the
# threaded subsystems under ThreadSanitizer (the cloud drive and its files
# layer, the framework's runtime and bridge); robustness.sh asks for it on a
# small machine.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: sanitize.sh asan|tsan|optimised [ctest args...]}
shift
jobs=${KELTROVE_SANITIZE_JOBS:-$(nproc)}
# Compiling may take more jobs than the suites run side by side.
build_jobs=${KELTROVE_SANITIZE_BUILD_JOBS:-$jobs}
skip_labels='e2e|pages|install'
tree_options=()
build_type=Debug

case "$kind" in
  asan)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0:print_summary=1"
    # Leaks fail the run, except those tests/sanitizers/lsan.supp lists (in
    # third-party libraries only).
    export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  tsan)
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp"
    # WebKit synchronises its threads with primitives of its own that the
    # tool cannot see, so every GTK web-view test reports races inside WebKit.
    # The window suites stay in the ASan run; the headless backend runs the
    # same framework code here.
    tree_options=(-DKELTROVE_WINDOW_TESTS=OFF)
    ;;
  optimised)
    flags=""
    build_type=RelWithDebInfo
    tree_options=(-DKELTROVE_WINDOW_TESTS=OFF)
    ;;
  *)
    echo "unknown sanitizer: $kind" >&2
    exit 2
    ;;
esac

tree=build/$kind
# KT_NODE_EXECUTABLE=OFF keeps the end-to-end client (a second build) out of this tree.
cmake -G Ninja -S . -B "$tree" -DCMAKE_BUILD_TYPE="$build_type" -DKELTROVE_DEV_ORIGINS=ON \
  -DKT_NODE_EXECUTABLE=OFF "${tree_options[@]}" \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" >/dev/null

# The optimised tree takes the suites that make the most system calls (the
# cloud drive, its files layer, the drills), where the run-time checks of
# _FORTIFY_SOURCE have the most to find; a small machine's ThreadSanitizer
# run takes the threaded suites only.
suites=()
if [ "$kind" = optimised ]; then
  suites=(cloud_drive_windows cloud_files drills)
elif [ "$kind" = tsan ] && [ "${KELTROVE_TSAN_SCOPE:-all}" = threaded ]; then
  suites=(cloud_drive_windows cloud_files framework)
fi
if [ ${#suites[@]} -gt 0 ]; then
  targets=()
  for s in "${suites[@]}"; do targets+=("kt_${s}_tests"); done
  cmake --build "$tree" -j "$build_jobs" --target "${targets[@]}"
  ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 900 \
    -L "^suite_($(IFS='|'; echo "${suites[*]}"))\$" "$@"
  exit
fi
cmake --build "$tree" -j "$build_jobs"

if [ "$kind" = tsan ]; then
  ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 900 -LE "$skip_labels" "$@"
  exit
fi

# The GTK web-view suites, by their gtest suite names.
gtk_suites=$(for exe in "$tree"/tests/gtk/kt_gtk_*tests; do
  [ -x "$exe" ] || continue
  "$exe" --gtest_list_tests | grep -E '^[A-Za-z0-9_]+\.$' | tr -d '.'
done | sort -u | paste -sd'|')

# ASan: the GTK suites and the Secret Service tests run on their own with
# full stack unwinding, so that a leak inside GLib, GIO or libsecret shows
# the library frame its suppression names; the libraries have no frame
# pointers for the fast unwinder to follow.
slow_unwind='^keyring\.'
[ -z "$gtk_suites" ] || slow_unwind="^(($gtk_suites)\\.|keyring\\.)"
status=0
ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 900 -LE "$skip_labels" -E "$slow_unwind" "$@" || status=1
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
  ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 900 -LE "$skip_labels" -R "$slow_unwind" "$@" || status=1
exit $status
