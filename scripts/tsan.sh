#!/usr/bin/env bash
# Builds the suite with ThreadSanitizer (g++, build-tsan) and runs every test; any report fails its test.
# Not part of CI.
#
#   scripts/tsan.sh [CTEST ARGUMENTS...]     e.g. scripts/tsan.sh -R 'ProgramTest|RemoteTest'
#
# Reports that lie wholly inside OpenSSL, libcurl or cpp-httplib (prebuilt, not instrumented) are
# suppressed by test/tsan.supp, each entry with its reason. Environment: TSAN_BUILD_DIR (default
# build-tsan), TSAN_JOBS (parallel tests, default the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${TSAN_BUILD_DIR:-build-tsan}"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=OFF -DQUORVANE_TSAN=ON
fi
cmake --build "$build"

# Tests fork children that start threads of their own, and exit with 66 on a report.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/test/tsan.supp:die_after_fork=0:second_deadlock_stack=1}

# The runtime of g++ 12 maps its shadow memory at fixed addresses; on a kernel that spreads mappings over
# more address bits (vm.mmap_rnd_bits above 28) a program then stops with "unexpected memory mapping".
# Running without address randomisation avoids that without changing the machine's settings.
run=()
probe="$build/platform/tui/tui_test"
if ! "$probe" --gtest_list_tests >/dev/null 2>&1; then
  run=(setarch "$(uname -m)" -R)
  "${run[@]}" "$probe" --gtest_list_tests >/dev/null
fi
"${run[@]}" ctest --test-dir "$build" --output-on-failure --timeout 1200 -j "${TSAN_JOBS:-$(nproc)}" "$@"
