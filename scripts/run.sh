#!/usr/bin/env bash
# Sets up and builds the tree, then runs the bridge program when it exists.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/plain -G Ninja >/dev/null
cmake --build build/plain -j "$(nproc)"
if [ -x build/plain/apps/vessmar/vessmar ]; then
  exec build/plain/apps/vessmar/vessmar "$@"
fi
echo "The bridge program vessmar is not built yet: only its libraries exist. ./scripts/test.sh runs their tests."
