"""Checks what ARCHITECTURE.md says about includes against the tree: which
files include the headers of the libraries under the platform code (and
that no other file does), and which folder of src/ includes the headers of
which (an entry "folder (a, b)" also says those are the only headers of
that folder it includes).

usage: architecture_check.py SOURCE_DIR"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def includes(path: pathlib.Path) -> list[tuple[str, str]]:
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def sources(src: pathlib.Path) -> list[pathlib.Path]:
    return sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".h"))


def header_table(doc: str) -> dict[str, set[str]]:
    """The rows of the table under "| headers | included by |"."""
    rows = {}
    table = doc.split("| headers | included by |", 1)[1].split("\n\n", 1)[0]
    for line in table.splitlines()[2:]:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        header = cells[0].strip("`")
        rows[header] = set(re.findall(r"`([^`]+)`", cells[1]))
    return rows


def includers(src: pathlib.Path, header: str) -> set[str]:
    name = header.strip("<>")
    prefix = name.endswith("/...")
    found = set()
    for path in sources(src):
        for kind, target in includes(path):
            if kind == "<" and (target.startswith(name[:-3]) if prefix else target == name):
                found.add(path.relative_to(src).as_posix())
    return found


def diagram(doc: str) -> dict[str, dict[str, set[str]]]:
    """folder -> {folder it includes -> the only headers named, or empty}."""
    block = doc.split("Which folder uses which", 1)[1].split("```", 2)[1]
    graph = {}
    for line in block.strip().splitlines():
        # Words after a wide gap, in brackets, are a note.
        line = re.sub(r"\s{2,}\(.*\)\s*$", "", line.strip())
        name, rest = re.split(r"\s*-+>\s*", line, maxsplit=1)
        uses = {}
        for entry in re.findall(r"[a-z.]+(?: \([^)]*\))?", rest):
            folder, _, only = entry.partition(" (")
            uses[folder] = {h.strip() for h in only.rstrip(")").split(",") if h.strip()}
        graph[name] = uses
    return graph


def folder_includes(src: pathlib.Path, unit: str) -> dict[str, set[str]]:
    """For src/<unit> (or src/main.cpp): the other folders whose headers it
    includes, with the headers' names."""
    paths = [src / unit] if unit.endswith(".cpp") else sources(src / unit)
    found: dict[str, set[str]] = {}
    for path in paths:
        for kind, target in includes(path):
            parts = target.split("/")
            if kind == '"' and len(parts) == 2 and parts[0] != unit:
                found.setdefault(parts[0], set()).add(parts[1].removesuffix(".h"))
    return found


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[0])
    src = root / "src"
    doc = (root / "ARCHITECTURE.md").read_text(encoding="utf-8")
    wrong = []
    for header, files in header_table(doc).items():
        actual = includers(src, header)
        if actual != files:
            wrong.append(f"{header}: ARCHITECTURE.md names {sorted(files)}, "
                         f"the tree has {sorted(actual)}")
    graph = diagram(doc)
    units = ["main.cpp"] + sorted(p.name for p in src.iterdir() if p.is_dir())
    for unit in units:
        actual = folder_includes(src, unit)
        said = graph.get(unit, {})
        if set(actual) != set(said):
            wrong.append(f"{unit}: ARCHITECTURE.md says it includes {sorted(said)}, "
                         f"the tree has {sorted(actual)}")
        for folder, only in said.items():
            if only and actual.get(folder, set()) != only:
                wrong.append(f"{unit} -> {folder}: ARCHITECTURE.md names only {sorted(only)}, "
                             f"the tree has {sorted(actual.get(folder, set()))}")
    for unit in set(graph) - set(units):
        wrong.append(f"{unit}: in ARCHITECTURE.md, not in src/")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
