#!/bin/sh
# Checks that the code fences of Markdown files pair up: a fence that opens a block must be
# closed by a line holding only the fence. A closing fence with text behind it is no fence, so
# a viewer shows everything after it as code (and the code after it as prose).
# Usage: check_fences.sh FILE...; exit code 1 names each file and line that is wrong.
status=0
for file in "$@"; do
  awk -v file="$file" '
    function fence(line) {  # the fence characters at the start of a line, or ""
      if (match(line, /^ ? ? ?(```+|~~~+)/)) {
        f = substr(line, RSTART, RLENGTH); sub(/^ +/, "", f); return f
      }
      return ""
    }
    {
      f = fence($0)
      if (f == "") next
      rest = $0; sub(/^ *[`~]+/, "", rest)
      if (open == "") {
        open = f; opened = NR
      } else if (substr(f, 1, 1) == substr(open, 1, 1) && length(f) >= length(open)) {
        if (rest ~ /^[ \t]*$/) { open = "" }
        else {
          printf "%s:%d: text after a closing fence (the block opened on line %d stays open)\n", file, NR, opened
          bad = 1
        }
      }
    }
    END {
      if (open != "") { printf "%s:%d: code block never closed\n", file, opened; bad = 1 }
      exit bad
    }' "$file" || status=1
done
exit $status
