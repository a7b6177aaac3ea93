#!/bin/sh
# Runs scripts/check_tree.sh in a scratch git repository whose tracked C++ and Markdown files
# have spaces in their names: well-formed, they pass; each badly formed one fails the check,
# named in its output.
# Usage: check_tree_test.sh; exit code 77 (skipped) without clang-format or cmark-gfm.
here=$(cd "$(dirname "$0")" && pwd)
for tool in clang-format cmark-gfm git; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is not installed: skipped"; exit 77; }
done
repo=$(mktemp -d) || exit 1
trap 'rm -rf "$repo"' EXIT
cd "$repo" || exit 1
git init -q . && cp "$here/../.clang-format" . && mkdir -p "libs/a lib" "docs/user guide" || exit 1
printf 'int main() { return 0; }\n' > "libs/a lib/main file.cpp"
printf '# Notes\n\n```\ncode\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n' > "docs/user guide/read me.md"
git add -A && git -c user.name=t -c user.email=t@127.0.0.1 commit -qm files || exit 1
status=0
expect() { # <exit code: 0 or nonzero> <text the output must hold or ""> <what>
  out=$("$here/check_tree.sh" 2>&1)
  rc=$?
  if [ "$1" = 0 ] && [ $rc -ne 0 ]; then
    echo "$3: the check failed (exit code $rc):"; echo "$out"; status=1
  elif [ "$1" != 0 ] && [ $rc -eq 0 ]; then
    echo "$3: the check passed:"; echo "$out"; status=1
  elif [ -n "$2" ] && ! echo "$out" | grep -qF -- "$2"; then
    echo "$3: no '$2' in:"; echo "$out"; status=1
  fi
}
expect 0 "" "well-formed files with spaces in their names"
printf 'int   main( ) {return 0;}\n' > "libs/a lib/main file.cpp"
expect 1 "libs/a lib/main file.cpp" "a badly formatted C++ file"
git checkout -q -- .
printf '# Notes\n\n```\nnever closed\n' > "docs/user guide/read me.md"
expect 1 "docs/user guide/read me.md:3: code block opened here is not closed" "an unclosed fence"
[ $status -eq 0 ] && echo "check_tree: files with spaces in their names checked as expected"
exit $status
