#!/usr/bin/env bash
# The checks of the tracked files that need no build (scripts/test.sh runs them first), in the
# git checkout of the current folder:
# - one formatting style for the tree: a C++ file that differs from .clang-format fails;
# - a Markdown file whose code fences do not pair up shows prose as code and commands as prose;
#   a table row that does not match its header loses cells. GitHub's own parser (cmark-gfm)
#   judges (scripts/check_markdown.py).
# File names go NUL-separated from git to the tools, so that names with spaces are checked too.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
echo "=== format check"
git ls-files -z -- 'apps/*' 'libs/*' 'sdk/*' 'tools/*' 'bench/*' 'tests/*' | grep -zE '\.(cpp|h)$' |
  xargs -0 -r clang-format --dry-run -Werror
echo "=== Markdown check"
git ls-files -z -- '*.md' | xargs -0 -r python3 "$here/check_markdown.py"
