# Build settings shared by scripts/test.sh, scripts/run.sh and a build by hand: the compiler
# cache's environment, the linker, and the options of each build folder. Source it from bash
# (`. scripts/build_env.sh`), then `vm_configure plain|asan|tsan` configures build/<kind> of this
# checkout; `vm_build plain [targets...]` configures and builds.
#
# ccache keeps compiled objects between runs (in the user's cache folder). Paths below the
# folder that holds this checkout are hashed relative to the build folder, and the debug info's
# working directory is left out of the hash, so that clones side by side share the cache. The
# tests' precompiled header is cacheable with the pch sloppiness (see CMakeLists.txt: every
# source is compiled with -fpch-preprocess, which ccache refuses without it); the time macros
# only stamp the build time into a diagnostics report.
if [ -z "${BASH_VERSION:-}" ]; then
  echo "build_env.sh: source it from bash (it finds the checkout through BASH_SOURCE)" >&2
  return 1
fi
vm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vm_launcher=()
if command -v ccache >/dev/null 2>&1; then
  vm_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$vm_root")}"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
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

# The options of each build folder, chosen for build time on a small machine (a cold run on
# 2 cores is the slowest case):
# - the plain build optimises the product (-O2) and its tests' own sources less (-O1);
# - the sanitizer builds compile each library's sources in a few batches (unity build);
# - in the address build the test programs' own sources carry the address checks but not the
#   undefined-behaviour checks, which add about half to their compile time; the product code
#   carries both;
# - the sanitizer builds keep line tables for their reports.
vm_configure() { # <plain|asan|tsan>
  local san flags testflags unity
  case ${1:-} in
    plain) san=""; flags="-O2"; testflags="-O1"; unity=OFF ;;
    asan) san=address; flags="-O0 -g1"; testflags="-fno-sanitize=undefined"; unity=ON ;;
    tsan) san=thread; flags="-O1 -g1"; testflags=""; unity=ON ;;
    *) echo "vm_configure: plain, asan or tsan, not '${1:-}'" >&2; return 2 ;;
  esac
  cmake -S "$vm_root" -B "$vm_root/build/$1" -G Ninja -DSANITIZE="$san" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="$flags" -DVM_TEST_CXX_FLAGS="$testflags" -DVM_UNITY_LIBS="$unity" \
    "${vm_launcher[@]}" "${vm_linker[@]}" >/dev/null
}

vm_build() { # <plain|asan|tsan> [targets...]
  local kind=${1:-}
  shift || true
  vm_configure "$kind" || return
  cmake --build "$vm_root/build/$kind" -j "$(nproc)" ${1:+--target "$@"}
}
