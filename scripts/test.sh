#!/usr/bin/env bash
# Sets up, builds and runs every test: a plain build, an address+undefined
# sanitizer build, and the threaded tests under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Most tests spend their time waiting on timers, child programs and sockets, not computing:
# four at a time per core keep the cores busy (VM_TEST_JOBS sets another number).
test_jobs=${VM_TEST_JOBS:-$(($(nproc) * 4))}

# Format and Markdown checks of the tracked files.
./scripts/check_tree.sh

# The build folders' options, the compiler cache and the linker: one place for this run, the
# demo (scripts/run.sh) and a build by hand (docs/DEVELOPING.md).
. ./scripts/build_env.sh
run() { # <plain|asan|tsan> <target> [ctest args...]
  local kind=$1 target=$2; shift 2
  echo "=== build build/$kind"
  vm_build "$kind" "$target"
  echo "=== test build/$kind"
  ctest --test-dir "build/$kind" --output-on-failure -j "$test_jobs" "$@"
}
run plain all
run asan all
run tsan threaded_tests -L threaded
echo "=== all tests passed"
