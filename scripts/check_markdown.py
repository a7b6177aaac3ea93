#!/usr/bin/env python3
"""Checks that Markdown files render as written, with GitHub's own parser rules.

Each file is parsed by cmark-gfm (the CommonMark parser with GitHub's table extension); the
check reads the parser's syntax tree beside the source and reports what silently renders
otherwise than it reads:
- a fenced code block that is not closed by a fence of its own: a closing fence indented less
  than the list item that holds the block ends the item and opens a new block that swallows
  the prose after it; a fence with text behind it closes nothing;
- a table row with fewer or more cells than the header (GitHub pads or drops cells without a
  word; a '|' inside a code span splits the cell too: write it as '\\|');
- lines that look like table rows but render as a paragraph (a delimiter row with fewer or more
  cells than the header, or no delimiter row at all).

Lines may end in LF, CRLF or CR; an indented code block is code whatever it shows (a fence in
it opens nothing), and a fence closes its block at any indentation its container allows (a fence
opened indented 1-3 spaces may close at the margin): where a block ends, cmark decides.

Usage: check_markdown.py FILE...; prints FILE:LINE: reason for each fault, exit code 1 if any,
2 when cmark-gfm is missing.
"""
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = "{http://commonmark.org/xml/1.0}"
FENCE = re.compile(r"(`{3,}|~{3,})")
LINE_END = re.compile(rb"\r\n|\r|\n")


def position(node):
    """(start line, start column, end line, end column) of a node, 1-based; columns in bytes."""
    start, end = node.get("sourcepos").split("-")
    sl, sc = start.split(":")
    el, ec = end.split(":")
    return int(sl), int(sc), int(el), int(ec)


def fence_at(line, column):
    """The fence opening at a byte column (1-based) of a source line, or None."""
    match = FENCE.match(line[column - 1:]) if column >= 1 else None
    return match.group(1) if match else None


def is_indented_code(node, line, column):
    """Whether a code block is an indented one: its text starts with its first source line (from
    its start column), where a fenced block's text starts below its opening fence. A fenced
    block's first text line never equals a fence without info text: that line would close it."""
    if node.get("info"):
        return False
    first = (node.text or "").split("\n")[0]
    return line[column - 1:].decode("utf-8", "replace") == first


def check(path):
    with open(path, "rb") as f:
        data = f.read()
    # A line ends in LF, CRLF or CR alone, as cmark reads it; the ends are not part of a line.
    raw = LINE_END.split(data)
    lines = [line.decode("utf-8", "replace") for line in raw]
    result = subprocess.run(["cmark-gfm", "--sourcepos", "-e", "table", "-t", "xml", path],
                            check=True, capture_output=True)
    tree = ET.fromstring(result.stdout)
    faults = []

    def fault(line, reason):
        faults.append((line, reason))

    def source(number):  # one source line as bytes, empty past the end
        return raw[number - 1] if 0 < number <= len(raw) else b""

    blocks = [n for n in tree.iter() if n.get("sourcepos") and n.tag != NS + "document"]
    block_starts = {}
    for node in blocks:
        block_starts.setdefault(position(node)[0], []).append(node)

    for node in tree.iter(NS + "code_block"):
        sl, sc, el, _ = position(node)
        if is_indented_code(node, source(sl), sc):
            continue  # no fence to pair up, even where its first line shows one
        opening = fence_at(source(sl).decode("utf-8", "replace"), sc)
        if opening is None:
            # cmark places an indented fence's start at its container's column
            stripped = source(sl).decode("utf-8", "replace")
            match = re.match(r"[ >]*(`{3,}|~{3,})", stripped)
            if not match:
                continue
            opening = match.group(1)
        char, length = opening[0], len(opening)
        closing = source(el).decode("utf-8", "replace")
        match = re.match(r"([ >]*)(" + re.escape(char) + "{%d,})[ \t]*$" % length, closing)
        shared = [n for n in block_starts.get(el, []) if n is not node and n.tag != NS + "item"
                  and n.tag != NS + "list"]
        if el == sl or not match or shared:
            fault(sl, "code block opened here is not closed by a fence of its own (a closing "
                      "fence indented less than the list item ends the item and opens a new "
                      "block; the end of the file closes nothing)")
        for offset, text in enumerate((node.text or "").split("\n")):
            body = text.lstrip(" ")
            if len(text) - len(body) <= 3 and body.startswith(char * length) and \
                    body.lstrip(char).strip():
                fault(sl + 1 + offset, "text after a fence: it closes nothing, the block opened "
                                       "on line %d goes on" % sl)

    for table in tree.iter(NS + "table"):
        header = table.find(NS + "table_header")
        width = len(header.findall(NS + "table_cell"))
        for row in list(table):
            if row.tag not in (NS + "table_header", NS + "table_row"):
                continue
            rl, _, _, _ = position(row)
            cells = row.findall(NS + "table_cell")
            missing = sum(1 for c in cells if position(c)[1] == 0)
            last = [position(c) for c in cells if position(c)[1] != 0]
            rest = source(rl)[last[-1][3]:] if last else b""
            if missing:
                fault(rl, "table row has %d of the header's %d cells (a line of prose right "
                          "after a table becomes a row too)" % (width - missing, width))
            elif rest.strip(b" \t|"):
                fault(rl, "table row has more cells than the header's %d: the rest is dropped "
                          "(a '|' inside a code span splits the cell too: write '\\|')" % width)

    for paragraph in tree.iter(NS + "paragraph"):
        sl, _, el, _ = position(paragraph)
        for number in range(sl, el + 1):
            text = lines[number - 1].lstrip(" >") if number <= len(lines) else ""
            if text.startswith("|") and text.count("|") >= 2:
                fault(number, "line looks like a table row but renders as text (is the "
                              "delimiter row as wide as the header, and right below it?)")
                break

    for line, reason in sorted(set(faults)):
        print("%s:%d: %s" % (path, line, reason))
    return not faults


def main(paths):
    if shutil.which("cmark-gfm") is None:
        print("check_markdown: cmark-gfm is not installed (scripts/setup.sh installs it)",
              file=sys.stderr)
        return 2
    ok = True
    for path in paths:
        ok = check(path) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
