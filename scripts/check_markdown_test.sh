#!/bin/sh
# Runs the Markdown check on its sample files: each bad_*.md.txt must fail with the reasons its
# "<!-- expect: ... -->" lines name, each good*.md.txt must pass.
# Usage: check_markdown_test.sh; exit code 77 (skipped) without cmark-gfm.
here=$(cd "$(dirname "$0")" && pwd)
command -v cmark-gfm >/dev/null 2>&1 || { echo "cmark-gfm is not installed: skipped"; exit 77; }
status=0
for file in "$here"/testdata/markdown/*.md.txt; do
  name=$(basename "$file")
  out=$(python3 "$here/check_markdown.py" "$file" 2>&1)
  rc=$?
  case $name in
    good*)
      [ $rc -eq 0 ] || { echo "$name: expected to pass, exit code $rc:"; echo "$out"; status=1; } ;;
    bad*)
      [ $rc -eq 1 ] || { echo "$name: expected exit code 1, got $rc:"; echo "$out"; status=1; }
      expected=$(sed -n 's/^<!-- expect: \(.*\) -->$/\1/p' "$file")
      [ -n "$expected" ] || { echo "$name: names no expected reason"; status=1; }
      echo "$expected" | while IFS= read -r reason; do
        [ -z "$reason" ] && continue
        echo "$out" | grep -qF -- "$reason" || { echo "$name: no '$reason' in:"; echo "$out"; exit 1; }
      done || status=1 ;;
    *) echo "$name: neither good nor bad"; status=1 ;;
  esac
done
[ $status -eq 0 ] && echo "check_markdown: every sample file judged as expected"
exit $status
