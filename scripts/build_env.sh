# Build settings shared by scripts/test.sh, scripts/run.sh and a build by hand: the compiler
# cache's settings, the linker, and the options of each build folder. Source it from bash
# (`. scripts/build_env.sh`), then `vm_configure plain|asan|tsan` configures build/<kind>;
# `vm_build plain [targets...]` configures and builds (VM_JOBS compile jobs, default: every core).
#
# Which checkout: the one of the current folder, built with that checkout's own build_env.sh,
# so that after a `cd` to another clone vm_build builds the clone you are in; outside every
# checkout, the one this file was sourced from, and vm_build says so.
#
# ccache keeps compiled objects between runs (in the user's cache folder). Paths below the
# folder that holds the checkout are hashed relative to the build folder, and the debug info's
# working directory is left out of the hash, so that clones side by side share the cache. The
# tests' precompiled header is cacheable with the pch sloppiness (see CMakeLists.txt: every
# source is compiled with -fpch-preprocess, which ccache refuses without it); the time macros
# only stamp the build time into a diagnostics report. These settings go into each build
# folder's compiler launcher, not into the shell: a build folder keeps its own checkout's
# settings however it is built (vm_build, cmake --build, ninja), whatever was sourced before.
if [ -z "${BASH_VERSION:-}" ]; then
  echo "build_env.sh: source it from bash (it finds the checkout through BASH_SOURCE)" >&2
  return 1
fi
vm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
vm_launcher=()
if command -v ccache >/dev/null 2>&1; then
  vm_launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=$(dirname "$vm_root");CCACHE_NOHASHDIR=1;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;ccache")
fi
# lld links about twice as fast as the default linker on the large test programs.
vm_linker=()
if command -v ld.lld >/dev/null 2>&1; then
  vm_linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
fi
# What the sanitizer builds' tests report, and that they stop at the first report.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

# The checkout that holds the current folder (a folder with this file and the project's top
# CMakeLists.txt), if any.
vm_checkout_here() {
  local dir
  dir=$(pwd -P)
  while :; do
    if [ -f "$dir/scripts/build_env.sh" ] && grep -qs '^project(vessmar' "$dir/CMakeLists.txt"; then
      echo "$dir"
      return 0
    fi
    [ "$dir" = / ] && return 1
    dir=$(dirname "$dir")
  done
}

# Runs vm_configure or vm_build of the current folder's checkout when that is another one than
# this file's (returns 0 and the command's exit code in vm_status); says which checkout it acts
# on when that is not the current folder's.
vm_elsewhere() { # <function> [args...]
  local here
  here=$(vm_checkout_here) || here=""
  if [ -n "$here" ] && [ "$here" != "$vm_root" ]; then
    echo "$1: $here (the checkout of the current folder, with its scripts/build_env.sh)" >&2
    (. "$here/scripts/build_env.sh" && "$@")
    vm_status=$?
    return 0
  fi
  if [ -z "$here" ]; then
    echo "$1: $vm_root (where scripts/build_env.sh was sourced; the current folder is in no checkout)" >&2
  fi
  return 1
}

vm_configure() { # <plain|asan|tsan>
  local vm_status
  if vm_elsewhere vm_configure "$@"; then return $vm_status; fi
  vm_configure_here "$@"
}

vm_build() { # <plain|asan|tsan> [targets...]
  local kind=${1:-} vm_status
  if vm_elsewhere vm_build "$@"; then return $vm_status; fi
  shift || true
  vm_configure_here "$kind" || return
  cmake --build "$vm_root/build/$kind" -j "${VM_JOBS:-$(nproc)}" ${1:+--target "$@"}
}

# The options of each build folder, chosen for build time on a small machine (a cold run on
# 2 cores is the slowest case; the test programs' own sources are two thirds of the compile
# time):
# - the product is optimised as it ships in the plain build (-O2), as the thread sanitizer
#   needs it to run at speed in the thread build (-O1), not at all in the address build;
# - the test programs' own sources are not optimised (-O0): a quarter less compile time than
#   -O1, and their tests run as fast (the time goes to the product code and to waiting);
# - the sanitizer builds compile each library's sources in a few batches (unity build);
# - in the address build the test programs' own sources carry the address checks but not the
#   undefined-behaviour checks, which add about half to their compile time; the product code
#   carries both;
# - the sanitizer builds keep line tables for their reports.
vm_configure_here() { # <plain|asan|tsan>: build/<kind> of this file's checkout
  local san flags testflags unity
  case ${1:-} in
    plain) san=""; flags="-O2"; testflags="-O0"; unity=OFF ;;
    asan) san=address; flags="-O0 -g1"; testflags="-fno-sanitize=undefined"; unity=ON ;;
    tsan) san=thread; flags="-O1 -g1"; testflags="-O0"; unity=ON ;;
    *) echo "vm_configure: plain, asan or tsan, not '${1:-}'" >&2; return 2 ;;
  esac
  cmake -S "$vm_root" -B "$vm_root/build/$1" -G Ninja -DSANITIZE="$san" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="$flags" -DVM_TEST_CXX_FLAGS="$testflags" -DVM_UNITY_LIBS="$unity" \
    "${vm_launcher[@]}" "${vm_linker[@]}" >/dev/null
}
