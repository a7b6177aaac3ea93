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

# A README whose code fences do not pair up shows prose as code and commands as prose; a table
# row that does not match its header loses cells. GitHub's own parser (cmark-gfm) judges.
echo "=== Markdown check"
git ls-files -- '*.md' | xargs python3 ./scripts/check_markdown.py

# The build folders' options, the compiler cache and the linker: one place for this run, the
# demo (scripts/run.sh) and a build by hand (docs/DEVELOPING.md).
. ./scripts/build_env.sh
run() { # <plain|asan|tsan> <target> [ctest args...]
  local kind=$1 target=$2; shift 2
  echo "=== build build/$kind"
  vm_build "$kind" "$target"
  echo "=== test build/$kind"
  ctest --test-dir "build/$kind" --output-on-failure -j "$jobs" "$@"
}
run plain all
run asan all
run tsan threaded_tests -L threaded
echo "=== all tests passed"
