#!/usr/bin/env bash
# Checks which checkout scripts/build_env.sh's vm_build acts on, in one shell that moves between
# two clones (each a scratch copy of build_env.sh beside a one-source project), and that each
# clone's compiles get the compiler cache's base folder of that clone (a stand-in ccache first
# on PATH records it):
# - after a cd to another clone, vm_build builds the clone of the current folder;
# - sourced again from another clone, that clone's cache base folder, not the first's;
# - from a folder of no checkout, the checkout it was sourced from, and it says so.
# Usage: build_env_test.sh; exit code 77 (skipped) without cmake, ninja or g++.
here=$(cd "$(dirname "$0")" && pwd)
for tool in cmake ninja g++; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is not installed: skipped"; exit 77; }
done
top=$(mktemp -d) || exit 1
trap 'rm -rf "$top"' EXIT
top=$(cd "$top" && pwd -P)
for clone in one two; do
  mkdir -p "$top/$clone/vessmar/scripts" || exit 1
  cp "$here/build_env.sh" "$top/$clone/vessmar/scripts/"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(vessmar LANGUAGES CXX)\nadd_executable(probe probe.cpp)\n' \
    > "$top/$clone/vessmar/CMakeLists.txt"
  printf 'int main() { return 0; }\n' > "$top/$clone/vessmar/probe.cpp"
done
mkdir -p "$top/bin" "$top/elsewhere"
printf '#!/bin/sh\necho "$CCACHE_BASEDIR" >> "$VM_TEST_CCACHE_LOG"\nexec "$@"\n' > "$top/bin/ccache"
chmod +x "$top/bin/ccache"
export PATH="$top/bin:$PATH" VM_TEST_CCACHE_LOG="$top/ccache.log"
unset CCACHE_BASEDIR

status=0
fail() { echo "$*"; status=1; }
# step <what> <folder> <commands>: runs the commands in this shell (so that what they source and
# where they cd stay for the next step), from <folder>
step() {
  local what=$1 folder=$2 commands=$3 rc
  rm -f "$VM_TEST_CCACHE_LOG" "$top"/*/vessmar/build/plain/probe
  cd "$folder" && eval "$commands" > "$top/out" 2>&1
  rc=$?
  out=$(cat "$top/out")
  [ $rc -eq 0 ] || fail "$what: exit code $rc: $out"
}
built() { # <clone> <what>
  [ -x "$top/$1/vessmar/build/plain/probe" ] || fail "$2: $1 not built: $out"
  for other in one two; do
    [ $other = "$1" ] || [ ! -e "$top/$other/vessmar/build/plain/probe" ] || fail "$2: $other built too"
  done
  sort -u "$VM_TEST_CCACHE_LOG" 2>/dev/null | grep -qx "$top/$1" || fail "$2: cache base folder not $top/$1: $(sort -u "$VM_TEST_CCACHE_LOG" 2>/dev/null)"
  [ "$(sort -u "$VM_TEST_CCACHE_LOG" 2>/dev/null | wc -l)" -eq 1 ] || fail "$2: more than one cache base folder"
}

step "sourced in one, built there" "$top/one/vessmar" ". scripts/build_env.sh && vm_build plain"
built one "sourced in one, built there"
if echo "$out" | grep -q "^vm_build:"; then fail "built in its own checkout, vm_build named it: $out"; fi

step "cd to two, built there" "$top/two/vessmar" "vm_build plain"
built two "cd to two, built there"
echo "$out" | grep -qF "vm_build: $top/two/vessmar (the checkout of the current folder" ||
  fail "cd to two: vm_build did not name the checkout it built: $out"

step "sourced in two, built there" "$top/two/vessmar" ". scripts/build_env.sh && touch probe.cpp && vm_build plain"
built two "sourced in two, built there"

step "from no checkout" "$top/elsewhere" "touch '$top/two/vessmar/probe.cpp' && vm_build plain"
built two "from no checkout"
echo "$out" | grep -qF "vm_build: $top/two/vessmar (where scripts/build_env.sh was sourced; the current folder is in no checkout)" ||
  fail "from no checkout: vm_build did not name the checkout it built: $out"

step "cd into one's build folder, built there" "$top/one/vessmar/build" "touch ../probe.cpp && VM_JOBS=1 vm_build plain"
built one "cd into one's build folder, built there"

[ $status -eq 0 ] && echo "build_env: each checkout built where expected, with its own cache base folder"
exit $status
