#!/usr/bin/env bash
# Sets up, builds and runs every test: a plain build, an address+undefined
# sanitizer build, and the threaded tests under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run() { # <dir> <sanitizer> <target> [ctest args...]
  local dir=$1 san=$2 target=$3; shift 3
  echo "=== build $dir (SANITIZE=${san:-none})"
  cmake -S . -B "$dir" -G Ninja -DSANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  echo "=== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}
run build/plain "" all
run build/asan address all
run build/tsan thread threaded_tests -L threaded
echo "=== all tests passed"
