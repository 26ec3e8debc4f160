"""The test cases the modules build on, and the program that runs a module.

How a module is run, and what its exit status says
--------------------------------------------------
Every tests/e2e/test_*.py is one ctest test, run from tests/e2e as
`/usr/bin/python3 -m testbed run -v test_x` (the qemu and wine runners
call main() below the same way). The run ends with

- 0 when no test failed and at least one passed; each test that skipped
  is listed at the end with its reason ("skipped: ID: REASON");
- SKIP_CODE (77, the tests' SKIP_RETURN_CODE) when no test failed and
  none passed, but some skipped: ctest reports the module as skipped, and
  the summary at the end of ctest's output names the reasons;
- 1 on anything else: a failure or error in any test, setUpClass or
  cleanup (as root or not, whatever else skipped), an unexpected success,
  a module that holds no test, or a skip that is not allowed here.

Where PELORN_ALLOWED_SKIPS names a file (CI sets it to .ci/allowed-skips),
a skip fails the run unless a line of that file allows it.

Conventions for a module:

- its name is test_*.py; it imports what it needs from the package
  (`from testbed import ...`) and builds on BedTestCase or DirectTestCase;
- a test that cannot run here skips, naming the reason (self.skipTest,
  unittest.skipIf, or SkipTest from setUpClass as require_direct_mode()
  raises it); it never passes quietly, and never sets its own exit status;
- a line "# ctest labels: LABEL..." among the module's first lines adds
  ctest labels to "e2e": "slow" for a module that takes long, "root" for
  one with tests that need root;
- a skip that must be allowed in CI (root, every tool installed) goes
  into .ci/allowed-skips with the reason CI allows it;
- every check compares whole lines where the whole line is known
  (assertRun with out and err as bytes or as a list of lines), never a
  prefix or a part of what the program printed; where a line ends in the
  HTTP library's own words, which differ between curl and WinHTTP, the
  line is library_words(the known start);
- what wine or qemu cannot show goes into tests/windows/run_e2e.py or
  tests/qemu/run_e2e.py, each with its reason (a wine gap also with the
  line of the failure it expects).
"""

from __future__ import annotations

import dataclasses
import fnmatch
import itertools
import os
import pathlib
import re
import sys
import unittest
from typing import Callable, Optional, Union

from .bed import TestBed
from .direct import DirectMode, require_direct_mode
from .program import RunResult


# A line as assertLines takes it: the whole text, or a pattern for it.
Line = Union[str, re.Pattern]
Output = Union[bytes, list[Line], None]


def library_words(known: str) -> re.Pattern:
    """A whole line that is known up to its end, where the HTTP library's
    own words follow (curl's and WinHTTP's differ): known, then any text."""
    return re.compile(re.escape(known) + r"\S.*")


class BedTestCase(unittest.TestCase):
    """Starts one bed per test class and resets it before every test."""

    maxDiff = None
    bed: TestBed

    @classmethod
    def setUpClass(cls) -> None:
        cls.bed = TestBed().start()
        cls.addClassCleanup(cls.bed.stop)

    def setUp(self) -> None:
        self.bed.reset()

    def tearDown(self) -> None:
        faults, self.bed.faults[:] = list(self.bed.faults), []
        self.assertEqual(faults, [], "the test bed itself failed")

    def config(self, **changes: Optional[str]) -> dict:
        """A valid configuration for host home in example.com with TTL 300;
        a change to None removes the variable."""
        env = {"HETZNER_TOKEN": self.bed.token, "HOSTNAME": "home",
               "DOMAIN": "example.com", "TTL": "300"}
        env.update(changes)
        return {k: v for k, v in env.items() if v is not None}

    def run_pelorn(self, env: dict, args=(), timeout: float = 30, *,
                   raw_output: Optional[str] = None) -> RunResult:
        """raw_output: why the run is meant to print bytes that could steer
        a terminal (testbed.check_streams is then skipped)."""
        return self.bed.run_pelorn(env, args, timeout, raw_output=raw_output)

    def assertRequests(self, expected: list[tuple]) -> None:
        """The requests received, in order, are exactly these and nothing else."""
        got = [r.key() for r in self.bed.requests()]
        self.assertEqual(got, list(expected), "requests received by the fake peers")

    def assertRun(self, result: RunResult, code: int, out: Output = None,
                  err: Output = None) -> None:
        """The exit status, and each stream given: bytes it equals, or the
        list of its lines (see assertLines)."""
        msg = f"stdout={result.out!r}\nstderr={result.err!r}"
        self.assertEqual(result.code, code, msg)
        for name, got, want in (("stdout", result.out, out), ("stderr", result.err, err)):
            if isinstance(want, bytes):
                self.assertEqual(got, want, msg)
            elif want is not None:
                self.assertLines(got, want, f"{name} of the run\n{msg}")

    def assertRefusedConfiguration(self, changes: dict, message: str) -> None:
        """A run with these settings changed ends as a configuration error
        with this message, before any request and before the proxy hears of it."""
        self.bed.reset()
        result = self.run_pelorn(self.config(**changes))
        self.assertRun(result, 1, out=b"", err=f"configuration error: {message}\n".encode())
        self.assertRequests([])
        self.assertEqual(self.bed.proxy_heads, [])

    def assertLines(self, data: bytes, lines: list[Line], msg: Optional[str] = None) -> None:
        """data is these lines, each ended by a newline: a line given as
        str is compared whole, a pattern (library_words) must match the
        whole line."""
        got = data.decode("utf-8", "replace").split("\n")
        want = [*lines, ""]
        shown = [g if isinstance(w, re.Pattern) and w.fullmatch(g) else w
                 for g, w in itertools.zip_longest(got, want, fillvalue="")]
        shown = [w.pattern if isinstance(w, re.Pattern) else w for w in shown[:len(want)]]
        self.assertEqual(got, shown, msg)


class DirectTestCase(BedTestCase):
    """A bed whose runs go through DirectMode: one set of namespaces with the
    default names and the store with the test CA for the whole class
    (self.direct), others made by a test through DirectMode itself. Skipped
    where the namespaces cannot be made (see require_direct_mode)."""

    direct: DirectMode

    @classmethod
    def setUpClass(cls) -> None:
        require_direct_mode()
        super().setUpClass()
        cls.direct = DirectMode(cls.bed).__enter__()
        cls.addClassCleanup(cls.direct.close)

    def run_pelorn(self, env: dict, args=(), timeout: float = 30, *,
                   raw_output: Optional[str] = None) -> RunResult:
        return self.direct.run_pelorn(env, args, timeout, raw_output=raw_output)


# --------------------------------------------------------------------------
# Running a module

# The exit status of a module whose tests all skipped: the tests'
# SKIP_RETURN_CODE (automake's test drivers use the same number).
SKIP_CODE = 77

# Names the file of the skips allowed here (see .ci/allowed-skips).
ALLOWED_SKIPS_VAR = "PELORN_ALLOWED_SKIPS"
# Names the file where a run leaves its skips for the summary at the end
# of ctest's output (tests/CMakeLists.txt sets it).
SKIP_NOTE_VAR = "PELORN_SKIP_NOTE"


@dataclasses.dataclass(frozen=True)
class AllowedSkip:
    test: str      # pattern (fnmatch) for the test's id: module.Class.method
    reason: str    # pattern for the reason the test gave
    why: str       # why the skip is allowed where the list applies


def read_allowed_skips(path: str) -> list[AllowedSkip]:
    """The lines "TEST | REASON | WHY" of path; a line starting with # is a
    comment."""
    allowed = []
    for number, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ")]
        if len(parts) != 3 or not all(parts):
            raise ValueError(f"{path}:{number}: not TEST | REASON | WHY: {line!r}")
        allowed.append(AllowedSkip(*parts))
    return allowed


def skip_id(test: unittest.TestCase) -> str:
    """module.Class.method of a skipped test or subtest; module.Class of a
    class whose setUpClass skipped. The allowed skips match this."""
    if isinstance(test, unittest.case._SubTest):
        return test.test_case.id()
    description = test.id()
    if description.endswith(")") and " (" in description:
        # unittest's stand-in for a fixture: "setUpClass (module.Class)"
        return description[description.index(" (") + 2:-1]
    return description


def _shown_id(test: unittest.TestCase) -> str:
    """skip_id, and the subtest's parameters for a subtest."""
    if isinstance(test, unittest.case._SubTest):
        return test.id()
    return skip_id(test)


class ModuleResult(unittest.TextTestResult):
    """Also counts the tests and subtests that passed, which unittest does
    not keep (a test with a skipped subtest is not a success to unittest,
    even when its other subtests passed)."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.passed = 0

    def addSuccess(self, test) -> None:
        super().addSuccess(test)
        self.passed += 1

    def addSubTest(self, test, subtest, err) -> None:
        super().addSubTest(test, subtest, err)
        if err is None:
            self.passed += 1


def verdict(result: ModuleResult,
            allowed: Optional[list[AllowedSkip]]) -> tuple[int, list[str]]:
    """The exit status of a run, and the lines that explain it."""
    skips = [(skip_id(test), _shown_id(test), reason) for test, reason in result.skipped]
    lines = [f"skipped: {shown}: {reason}" for _, shown, reason in skips]
    refused = []
    if allowed is not None:
        refused = [f"skip not allowed here: {shown}: {reason}" for test, shown, reason in skips
                   if not any(fnmatch.fnmatchcase(test, a.test)
                              and fnmatch.fnmatchcase(reason, a.reason) for a in allowed)]
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    if failed or refused:
        return 1, lines + refused + [
            f"FAILED: {failed} failed, {len(refused)} skipped where no skip is allowed"]
    if result.passed == 0 and not result.expectedFailures:
        if skips:
            return SKIP_CODE, lines + [f"SKIPPED: all {len(skips)} skipped, none passed"]
        return 1, ["FAILED: no test ran"]
    return 0, lines + [f"PASSED: {result.passed} passed, {len(skips)} skipped"]


def _leave_note(status: int, lines: list[str]) -> None:
    """Writes the skips of this run where SKIP_NOTE_VAR says."""
    path = os.environ.get(SKIP_NOTE_VAR)
    skips = [line for line in lines if line.startswith("skipped: ")]
    if not path or not skips:
        return
    head = "all skipped" if status == SKIP_CODE else f"{len(skips)} skipped"
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        pathlib.Path(path).write_text(f"{os.path.basename(path)}: {head}\n"
                                      + "".join(f"  {line}\n" for line in skips))
    except OSError as e:
        print(f"warning: the skip note {path} could not be written: {e}", file=sys.stderr)


def main(argv: list[str], *, loader: Optional[unittest.TestLoader] = None,
         result_class: type = ModuleResult,
         before: Optional[Callable[[], None]] = None) -> int:
    """Runs the modules argv names (with unittest's own options: -v, -k)
    and returns the exit status described at the top. before runs after the
    allowed skips are read and before the first module is loaded."""
    allowed_file = os.environ.get(ALLOWED_SKIPS_VAR)
    allowed = read_allowed_skips(allowed_file) if allowed_file else None
    if before is not None:
        before()
    runner = unittest.TextTestRunner(resultclass=result_class, verbosity=2)
    program = unittest.main(module=None, argv=["testbed run", *argv], exit=False,
                            testRunner=runner,
                            testLoader=loader or unittest.defaultTestLoader)
    status, lines = verdict(program.result, allowed)
    sys.stdout.flush()
    print("\n".join(lines), file=sys.stderr, flush=True)
    _leave_note(status, lines)
    return status
