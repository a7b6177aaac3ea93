#!/bin/sh
# Runs the Markdown check on its sample files: each bad_*.md.txt must show the faults its
# "<!-- expect: ... -->" lines name, each good*.md.txt none, and the check must fail.
# Usage: check_markdown_test.sh; exit code 77 (skipped) without cmark-gfm.
here=$(cd "$(dirname "$0")" && pwd)
command -v cmark-gfm >/dev/null 2>&1 || { echo "cmark-gfm is not installed: skipped"; exit 77; }
out=$(python3 "$here/check_markdown.py" "$here"/testdata/markdown/*.md.txt 2>&1)
rc=$?
status=0
[ $rc -eq 1 ] || { echo "the check ended with exit code $rc, not 1"; status=1; }
for file in "$here"/testdata/markdown/*.md.txt; do
  name=$(basename "$file")
  found=$(echo "$out" | grep -F -- "$file:")
  expected=$(sed -n 's/^<!-- expect: \(.*\) -->$/\1/p' "$file")
  case $name in
    good*) [ -z "$found" ] || { echo "$name: expected no fault, got:"; echo "$found"; status=1; } ;;
    bad*)
      [ -n "$expected" ] || { echo "$name: names no expected fault"; status=1; }
      echo "$expected" | while IFS= read -r reason; do
        [ -z "$reason" ] && continue
        echo "$found" | grep -qF -- "$name$reason" || { echo "$name: no '$reason' in:"; echo "$found"; exit 1; }
      done || status=1 ;;
    *) echo "$name: neither good nor bad"; status=1 ;;
  esac
done
[ $status -eq 0 ] && echo "check_markdown: every sample file judged as expected"
exit $status
