#!/usr/bin/env bash
# Sets up, builds and runs every test: a plain build, an address+undefined
# sanitizer build, and the threaded tests under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

# One formatting style for the tree: a file that differs from .clang-format fails the run.
echo "=== format check"
git ls-files -- 'apps/*' 'libs/*' 'sdk/*' 'tools/*' 'bench/*' 'tests/*' | grep -E '\.(cpp|h)$' |
  xargs clang-format --dry-run -Werror

# A README whose code fences do not pair up shows prose as code and commands as prose.
echo "=== Markdown fence check"
git ls-files -- '*.md' | xargs ./scripts/check_fences.sh

# ccache keeps compiled objects between runs (in the user's cache folder). Paths below the
# folder that holds this checkout are hashed relative to the build folder, and the debug info's
# working directory is left out of the hash, so that clones side by side share the cache. The
# tests' precompiled header is cacheable with the pch sloppiness (see CMakeLists.txt); the
# time macros only stamp the build time into a diagnostics report.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Chosen for build time on a small machine (a cold run on 2 cores is the slowest case):
# - the plain build optimises the product (-O2) and its tests' own sources less (-O1);
# - the sanitizer builds compile each library's sources in a few batches (unity build);
# - in the address build the test programs' own sources carry the address checks but not the
#   undefined-behaviour checks, which add about half to their compile time; the product code
#   carries both;
# - lld links about twice as fast as the default linker on these large test programs;
# - the sanitizer builds keep line tables for their reports.
linker=()
if command -v ld.lld >/dev/null 2>&1; then
  linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
fi
run() { # <dir> <sanitizer> <flags> <test flags> <unity> <target> [ctest args...]
  local dir=$1 san=$2 flags=$3 testflags=$4 unity=$5 target=$6; shift 6
  echo "=== build $dir (SANITIZE=${san:-none})"
  cmake -S . -B "$dir" -G Ninja -DSANITIZE="$san" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags" \
    -DVM_TEST_CXX_FLAGS="$testflags" -DVM_UNITY_LIBS="$unity" "${launcher[@]}" "${linker[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  echo "=== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}
run build/plain "" "-O2" "-O1" OFF all
run build/asan address "-O0 -g1" "-fno-sanitize=undefined" ON all
run build/tsan thread "-O1 -g1" "" ON threaded_tests -L threaded
echo "=== all tests passed"
