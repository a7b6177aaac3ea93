#!/bin/sh
# Runs the Markdown check on its sample files: each bad_*.md.txt must show the faults its
# "<!-- expect: ... -->" lines name, each good*.md.txt none, and the check must fail. Each
# sample is judged a second time with CRLF line ends, which must change nothing.
# Usage: check_markdown_test.sh; exit code 77 (skipped) without cmark-gfm.
here=$(cd "$(dirname "$0")" && pwd)
command -v cmark-gfm >/dev/null 2>&1 || { echo "cmark-gfm is not installed: skipped"; exit 77; }
crlf=$(mktemp -d) || exit 1
trap 'rm -rf "$crlf"' EXIT
for file in "$here"/testdata/markdown/*.md.txt; do
  sed 's/\r$//; s/$/\r/' "$file" > "$crlf/$(basename "$file")"
done
status=0
for dir in "$here/testdata/markdown" "$crlf"; do
  out=$(python3 "$here/check_markdown.py" "$dir"/*.md.txt 2>&1)
  rc=$?
  [ $rc -eq 1 ] || { echo "the check ended with exit code $rc, not 1"; status=1; }
  [ "$dir" = "$crlf" ] && label=" (CRLF)" || label=""
  for file in "$dir"/*.md.txt; do
    name=$(basename "$file")
    found=$(echo "$out" | grep -F -- "$file:")
    expected=$(sed -n 's/\r$//; s/^<!-- expect: \(.*\) -->$/\1/p' "$file")
    case $name in
      good*) [ -z "$found" ] || { echo "$name$label: expected no fault, got:"; echo "$found"; status=1; } ;;
      bad*)
        [ -n "$expected" ] || { echo "$name$label: names no expected fault"; status=1; }
        echo "$expected" | while IFS= read -r reason; do
          [ -z "$reason" ] && continue
          echo "$found" | grep -qF -- "$name$reason" || { echo "$name$label: no '$reason' in:"; echo "$found"; exit 1; }
        done || status=1 ;;
      *) echo "$name: neither good nor bad"; status=1 ;;
    esac
  done
done
[ $status -eq 0 ] && echo "check_markdown: every sample file judged as expected, with LF and with CRLF line ends"
exit $status
