"""The runner of these modules (testbed/runner.py), run as ctest runs it: a
failing test fails its module whoever runs it and whatever else skipped, a
module whose tests all skipped exits with the skip code, and a skip the
allowed list does not name fails where the list applies."""

# ctest labels: root

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

from testbed import pelorn_bin
from testbed.runner import ALLOWED_SKIPS_VAR, SKIP_CODE, SKIP_NOTE_VAR

E2E_DIR = pathlib.Path(__file__).resolve().parent
NOBODY = 65534

PLANTED = '''

import unittest


class PlantedTest(unittest.TestCase):
    def test_planted(self):
        self.fail("planted")
'''

# Small modules, each with what it shows.
SKIPS_ONLY = '''import unittest


class ClassSkip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("no namespaces here")

    def test_a(self):
        pass


class TestSkip(unittest.TestCase):
    def test_b(self):
        self.skipTest("no tool here")
'''

SOME_SKIPPED = '''import unittest


class Mixed(unittest.TestCase):
    def test_passes(self):
        pass

    def test_skips(self):
        self.skipTest("no tool here")
'''

SUBTEST_SKIPPED = '''import unittest


class Rows(unittest.TestCase):
    def test_rows(self):
        for row in ("a", "b"):
            with self.subTest(row):
                if row == "b":
                    self.skipTest("no b here")
'''

NO_TESTS = '''import unittest


class NotATest:
    def test_nothing(self):
        pass
'''


class RunnerTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        # The tree as it is laid out, with only the package, the modules of
        # a test and the files the modules read.
        top = tempfile.mkdtemp(prefix="pelorn-runner-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        shutil.copy(E2E_DIR.parents[1] / "CMakeLists.txt", top)
        os.mkdir(os.path.join(top, "scripts"))
        shutil.copy(E2E_DIR.parents[1] / "scripts" / "lib.sh", os.path.join(top, "scripts"))
        os.mkdir(os.path.join(top, "tests"))
        shutil.copy(E2E_DIR.parent / "proxy_cases.tsv", os.path.join(top, "tests"))
        self.dir = os.path.join(top, "tests", "e2e")
        shutil.copytree(E2E_DIR / "testbed", pathlib.Path(self.dir, "testbed"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        os.mkdir(os.path.join(top, "tests", "windows"))
        shutil.copy(E2E_DIR.parent / "windows" / "run_e2e.py",
                    os.path.join(top, "tests", "windows"))

    def module(self, name: str, text: str) -> None:
        pathlib.Path(self.dir, f"{name}.py").write_text(text)

    def run_module(self, name: str, user: str, env: dict = None,
                   command: tuple = ("-m", "testbed", "run")) -> tuple[int, list[str]]:
        """Runs the module as ctest does, as root or as nobody; the exit
        status and the lines of its standard error, where unittest reports."""
        full = {k: v for k, v in os.environ.items()
                if k not in (ALLOWED_SKIPS_VAR, SKIP_NOTE_VAR)}
        full.update(env or {}, PELORN_BIN=pelorn_bin())
        prefix = []
        if user == "nobody":
            if os.geteuid() != 0:
                self.skipTest("running a module as nobody needs root")
            prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        proc = subprocess.run([*prefix, "/usr/bin/python3", *command, "-v", name],
                              cwd=self.dir, env=full, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=280)
        return proc.returncode, proc.stderr.splitlines()

    def test_a_planted_failure_fails_the_module(self):
        # test_direct is the module that skips entirely without root.
        self.module("test_direct", (E2E_DIR / "test_direct.py").read_text() + PLANTED)
        for user in ("root", "nobody"):
            with self.subTest(user=user):
                code, lines = self.run_module("test_direct", user)
                self.assertEqual(code, 1, "\n".join(lines))
                self.assertIn("FAIL: test_planted (test_direct.PlantedTest.test_planted)", lines)
                self.assertIn("AssertionError: planted", lines)
                self.assertEqual(lines[-1], "FAILED: 1 failed, 0 skipped where no skip is allowed")

    def test_exit_status_and_skip_lines(self):
        allowed = os.path.join(self.dir, "allowed")
        pathlib.Path(allowed).write_text(
            "# comment\ntest_skips.ClassSkip | no namespaces * | a reason\n")
        cases = [
            ("skips only", SKIPS_ONLY, {}, SKIP_CODE, [
                "skipped: test_skips.ClassSkip: no namespaces here",
                "skipped: test_skips.TestSkip.test_b: no tool here",
                "SKIPPED: all 2 skipped, none passed"]),
            ("some skipped", SOME_SKIPPED, {}, 0, [
                "skipped: test_skips.Mixed.test_skips: no tool here",
                "PASSED: 1 passed, 1 skipped"]),
            ("a subtest skipped", SUBTEST_SKIPPED, {}, 0, [
                "skipped: test_skips.Rows.test_rows [b]: no b here",
                "PASSED: 1 passed, 1 skipped"]),
            ("skips only, a planted failure", SKIPS_ONLY + PLANTED, {}, 1, [
                "skipped: test_skips.ClassSkip: no namespaces here",
                "skipped: test_skips.TestSkip.test_b: no tool here",
                "FAILED: 1 failed, 0 skipped where no skip is allowed"]),
            ("one skip not allowed", SKIPS_ONLY, {ALLOWED_SKIPS_VAR: allowed}, 1, [
                "skipped: test_skips.ClassSkip: no namespaces here",
                "skipped: test_skips.TestSkip.test_b: no tool here",
                "skip not allowed here: test_skips.TestSkip.test_b: no tool here",
                "FAILED: 0 failed, 1 skipped where no skip is allowed"]),
            ("no test at all", NO_TESTS, {}, 1, ["FAILED: no test ran"]),
        ]
        for name, text, env, code, tail in cases:
            for user in ("root", "nobody"):
                with self.subTest(name, user=user):
                    self.module("test_skips", text)
                    got_code, lines = self.run_module("test_skips", user, env)
                    self.assertEqual((got_code, lines[-len(tail):]), (code, tail),
                                     "\n".join(lines))

    def test_wine_gaps(self):
        # The wine runner's result, with one gap of its own: the tests under
        # wine are judged by it as here.
        run = ("-c", "import sys; sys.path.insert(0, '../windows'); import run_e2e; "
               "from testbed import runner; "
               "run_e2e.WINE_GAPS = [run_e2e.Gap(sys.argv[1], '', 'the known failure', 'why')]; "
               "sys.exit(runner.main(sys.argv[2:], result_class=run_e2e._WineResult))")
        known = "test_gaps.Gaps.test_known"
        cases = [
            ("fails as the gap says", known, "self.fail('the known failure')", 0, [
                "expected failure under wine: test_gaps.Gaps.test_known: why"],
             "PASSED: 1 passed, 0 skipped"),
            ("fails otherwise", known, "self.fail('another failure')", 1, [
                "a known gap fails otherwise than it should: test_gaps.Gaps.test_known: no line "
                "of its failure (shown at the end) is any of ['the known failure']"],
             "FAILED: 1 failed, 0 skipped where no skip is allowed"),
            ("passes", known, "pass", 1, [
                "unexpected pass under wine: test_gaps.Gaps.test_known: remove this gap"],
             "FAILED: 1 failed, 0 skipped where no skip is allowed"),
            ("names no test", "test_gaps.Gaps.test_gone", "pass", 1, [],
             "FAILED: 1 failed, 0 skipped where no skip is allowed"),
        ]
        for name, gap_test, body, code, shown, last in cases:
            with self.subTest(name):
                self.module("test_gaps", "import unittest\n\n\nclass Gaps(unittest.TestCase):\n"
                            "    def test_other(self):\n        pass\n\n"
                            f"    def test_known(self):\n        {body}\n")
                got_code, lines = self.run_module("test_gaps", "root", command=(*run, gap_test))
                text = "\n".join(lines)
                self.assertEqual((got_code, lines[-1]), (code, last), text)
                for line in shown:
                    self.assertIn(line, lines, text)
