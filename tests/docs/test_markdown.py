"""The project's Markdown documents render whole with python3-markdown (the
tables and fenced_code extensions): every table row of the source ends up
in a table, every table row rendered comes from a row of the source, and
every code fence is closed and renders as a code block.

Each row and each fence is tagged with a marker before rendering, and the
rendered HTML is searched for the markers: a row whose marker lands outside
a <table> fell out of its table (a paragraph between its rows, say), a <tr>
without a marker swallowed a line that is no row, and a fence whose marker
lands outside a <pre> is one the renderer did not see (unclosed, indented,
or with an info string it does not take).

    /usr/bin/python3 tests/docs/test_markdown.py [-v]
"""

import html.parser
import re
import unittest
from dataclasses import dataclass, field
from pathlib import Path

import markdown

ROOT = Path(__file__).resolve().parents[2]
# README.md, the READMEs beside the packaging files, and the other documents
# kept in Markdown.
DOCUMENTS = ["README.md", "ARCHITECTURE.md", "bench/README.md", "packaging/*/README*.md"]

FENCE = re.compile(r"^(?P<indent>\s*)(?P<fence>`{3,}|~{3,})(?P<info>.*)$")
# The delimiter row under a table's head: |---|:--:|, with or without the
# outer pipes.
DELIMITER = re.compile(r"^\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$")


def row_marker(n: int) -> str:
    return f"MDROW{n:05d}Q"


def fence_marker(n: int) -> str:
    return f"MDFENCE{n:05d}Q"


MARKER = re.compile(r"MD(ROW|FENCE)(\d{5})Q")


@dataclass
class Tagged:
    """The source with its markers, and what each marker stands for."""
    text: str
    rows: dict = field(default_factory=dict)    # marker -> (line number, line)
    fences: dict = field(default_factory=dict)  # marker -> (line number, line)
    faults: list = field(default_factory=list)


def tag(source: str) -> Tagged:
    """Puts a marker into the first cell of every table row outside a fence
    (not into delimiter rows, which would stop being ones) and onto the first
    line inside every fence. A fence still open at the end is noted, and the
    text after it tagged as if it were no fence."""
    lines = source.split("\n")
    unclosed = []
    while True:
        result = tag_lines(lines, set(unclosed))
        if result is None or isinstance(result, Tagged):
            break
        unclosed.append(result)
    result.faults = [f"{n}: code fence never closed: {lines[n - 1]}" for n in unclosed]
    return result


def tag_lines(lines: list, not_fences: set):
    """The tagged text, or the line number of a fence that is never closed."""
    out, result = [], Tagged("")
    open_fence = None  # (fence text, line number)
    for number, line in enumerate(lines, 1):
        if open_fence:
            fence = open_fence[0]
            closing = line.strip()
            if set(closing) == {fence[0]} and len(closing) >= len(fence):
                open_fence = None
            out.append(line)
            continue
        m = FENCE.match(line)
        if m and number not in not_fences and not (m["fence"][0] == "`" and "`" in m["info"]):
            open_fence = (m["fence"], number)
            marker = fence_marker(len(result.fences))
            result.fences[marker] = (number, line)
            out.append(line)
            out.append(m["indent"] + marker)
            continue
        stripped = line.lstrip()
        if stripped.startswith("|") and not DELIMITER.match(stripped):
            marker = row_marker(len(result.rows))
            result.rows[marker] = (number, line)
            cut = len(line) - len(stripped) + 1
            line = f"{line[:cut]} {marker} {line[cut:]}"
        out.append(line)
    if open_fence:
        return open_fence[1]
    result.text = "\n".join(out)
    return result


class Where(html.parser.HTMLParser):
    """For every marker in the HTML, whether it sits in a table row and in a
    code block; and the markers of each <tr>, with its text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.depth = {"table": 0, "pre": 0}
        self.rows = []   # [markers, text] of each <tr>
        self.in_row = False
        self.found = {}  # marker -> list of (in a table row, in a code block)

    def handle_starttag(self, tag, attrs):
        if tag in self.depth:
            self.depth[tag] += 1
        if tag == "tr":
            self.in_row = True
            self.rows.append([[], ""])

    def handle_endtag(self, tag):
        if tag in self.depth:
            self.depth[tag] -= 1
        if tag == "tr":
            self.in_row = False

    def handle_data(self, data):
        in_row = self.in_row and self.depth["table"] > 0
        if in_row:
            self.rows[-1][1] += data
        for m in MARKER.finditer(data):
            self.found.setdefault(m[0], []).append((in_row, self.depth["pre"] > 0))
            if in_row:
                self.rows[-1][0].append(m[0])


def faults(source: str) -> list:
    """What does not render whole, each fault with its source line number."""
    tagged = tag(source)
    found = list(tagged.faults)
    where = Where()
    where.feed(markdown.markdown(tagged.text, extensions=["tables", "fenced_code"]))
    where.close()
    for marker, (number, line) in tagged.rows.items():
        places = where.found.get(marker, [])
        if places != [(True, False)]:
            found.append(f"{number}: table row outside a table: {line}")
    for marker, (number, line) in tagged.fences.items():
        places = where.found.get(marker, [])
        if not places or not all(in_pre for _, in_pre in places):
            found.append(f"{number}: code fence not rendered as a code block: {line}")
    for markers, text in where.rows:
        if len(markers) != 1:
            shown = MARKER.sub("", " ".join(text.split()))
            found.append(f"a table row that is no row of the source: {shown.strip()}")
    return found


def documents() -> list:
    paths = []
    for pattern in DOCUMENTS:
        paths.extend(sorted(ROOT.glob(pattern)))
    return paths


class CheckerTest(unittest.TestCase):
    """The faults the check is for, each in a small document of its own."""

    def test_faults_found(self):
        table = "| Variable | Meaning |\n|---|---|\n| `A` | one |\n"
        cases = [
            ("a whole table and a closed fence",
             f"Intro.\n\n{table}\nText.\n\n```sh\n| not a row\n```\n", []),
            ("a paragraph between the rows",
             f"{table}\nA paragraph.\n| `B` | two |\n| `C` | three |\n",
             ["6: table row outside a table: | `B` | two |",
              "7: table row outside a table: | `C` | three |"]),
            ("a fence never closed",
             f"```sh\necho\n\n{table}",
             ["1: code fence never closed: ```sh"]),
            ("a fence closed by a shorter one",
             "````text\nkept\n```\n", ["1: code fence never closed: ````text",
                                       "3: code fence never closed: ```"]),
            ("an indented fence the renderer does not see",
             "- item\n\n  ```text\n  line\n  ```\n",
             ["3: code fence not rendered as a code block:   ```text"]),
            ("a line swallowed into the table",
             f"{table}no blank line after it\n",
             ["a table row that is no row of the source: no blank line after it"]),
        ]
        for name, source, want in cases:
            with self.subTest(name):
                self.assertEqual(faults(source), want)


class DocumentsTest(unittest.TestCase):
    def test_documents_render_whole(self):
        paths = documents()
        self.assertIn(ROOT / "README.md", paths)
        for path in paths:
            with self.subTest(str(path.relative_to(ROOT))):
                found = faults(path.read_text(encoding="utf-8"))
                self.assertEqual(found, [], "\n".join(
                    f"{path.relative_to(ROOT)}:{fault}" for fault in found))


if __name__ == "__main__":
    unittest.main()
