#!/bin/sh
# Installs a build into a fresh prefix beside it and checks the result: bin/ holds the two
# programs and libgantrel.so and nothing else, the bridge loads the library from there, the
# supervisor creates work/ beside bin/ at its first start, and service-install run from the
# installed folder writes a unit that runs the installed program and lets it write only work/.
# Usage: install_test.sh BUILD_DIR; exit code 77 (skipped) when the build lies under /tmp or
# /var/tmp, where the unit cannot be checked.
set -eu
build=$(cd "$1" && pwd)
prefix=$(mktemp -d "$build/install_test.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
found=$(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')
[ "$found" = "./bin/libgantrel.so ./bin/vessmar ./bin/vessmar_warden " ] ||
  fail "unexpected layout: $found"

# The dynamic loader's own view: libgantrel.so comes from the installed bin folder.
loaded=$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$prefix/bin/vessmar" | grep libgantrel)
case "$loaded" in
  *"=> $prefix/bin/libgantrel.so "*) ;;
  *) fail "libgantrel.so not taken from $prefix/bin: $loaded" ;;
esac
env -u LD_LIBRARY_PATH "$prefix/bin/vessmar" --version >/dev/null || fail "vessmar --version failed"

# A start from a prompt is refused (only systemd starts the service), after creating the work
# folder beside bin.
[ ! -e "$prefix/work" ] || fail "work exists before the first start"
if env -u VESSMAR_SERVICE "$prefix/bin/vessmar_warden" >/dev/null 2>&1; then
  fail "a start from a prompt was not refused"
fi
[ -d "$prefix/work/logs" ] || fail "the first start did not create $prefix/work/logs"

case "$prefix" in
  /tmp/* | /var/tmp/*)
    echo "install_test: $prefix lies under /tmp, where service-install refuses (a unit's private /tmp hides it): unit not checked, skipped"
    exit 77 ;;
esac
mkdir "$prefix/units"
VESSMAR_SYSTEMD_UNIT_DIR="$prefix/units" "$prefix/bin/vessmar_warden" service-install >/dev/null ||
  fail "service-install from the installed folder failed"
unit="$prefix/units/vessmar_warden.service"
grep -qxF "ExecStart=\"$prefix/bin/vessmar_warden\"" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qxF "WorkingDirectory=$prefix" "$unit" || fail "WorkingDirectory: $(grep WorkingDirectory "$unit")"
# The service writes only work/: never bin/, from which the programs load their libraries.
[ "$(grep '^ReadWritePaths=' "$unit")" = "ReadWritePaths=\"$prefix/work\"" ] ||
  fail "writable folders: $(grep '^ReadWritePaths=' "$unit")"
echo "install_test: $prefix laid out and checked"
