"""The README's variables table, the man pages (English and German) and the
Windows README.txt name the same environment variables: a variable added to
one and forgotten in another fails here.

    /usr/bin/python3 tests/docs/test_variables.py [-v]
"""

import re
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def readme_variables(text: str) -> set:
    """The names in the first column of the table headed "| Variable |"."""
    names, in_table = set(), False
    for line in text.splitlines():
        if line.startswith("| Variable |"):
            in_table = True
            continue
        if in_table:
            if not line.startswith("|"):
                break
            first = line.split("|")[1]
            names.update(re.findall(r"`([^`]+)`", first))
    return names


def man_variables(text: str, section: str) -> set:
    """The names of the tagged paragraphs (.TP, then .B or .BR) of a
    section of a man page."""
    names, lines = set(), text.splitlines()
    start = lines.index(f".SH {section}")
    for i in range(start + 1, len(lines)):
        if lines[i].startswith(".SH "):
            break
        if lines[i] == ".TP" and re.match(r"\.BR? ", lines[i + 1]):
            tag = lines[i + 1].split(" ", 1)[1]
            names.update(n for n in re.findall(r"[^\s\",]+", tag))
    return names


def windows_variables(text: str) -> set:
    """The names that start the lines of the Settings section's list (the
    variables written in capitals, as Windows reads names in any case)."""
    names, lines = set(), text.splitlines()
    start = lines.index("Settings")
    for line in lines[start + 1:]:
        if line and not line.startswith(" "):
            break
        m = re.match(r"^  ([A-Z][A-Z0-9_]*(?:, [A-Z][A-Z0-9_]*)*)(?:\s|$)", line)
        if m:
            names.update(m[1].split(", "))
    return names


class VariablesTest(unittest.TestCase):
    def test_documents_name_the_same_variables(self):
        readme = readme_variables((ROOT / "README.md").read_text(encoding="utf-8"))
        self.assertIn("HETZNER_TOKEN", readme)
        self.assertIn("NO_PROXY", readme)
        for path, section in [("packaging/man/pelorn.1", "ENVIRONMENT"),
                              ("packaging/man/de/pelorn.1", "UMGEBUNG")]:
            with self.subTest(path):
                text = (ROOT / path).read_text(encoding="utf-8")
                self.assertEqual(man_variables(text, section), readme,
                                 "the man page's variables differ from the README's table")
        with self.subTest("packaging/windows/README.txt"):
            text = (ROOT / "packaging/windows/README.txt").read_text(encoding="utf-8")
            self.assertEqual(windows_variables(text), {n.upper() for n in readme},
                             "README.txt's settings differ from the README's table")


if __name__ == "__main__":
    unittest.main()
