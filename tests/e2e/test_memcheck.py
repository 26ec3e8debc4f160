"""Whole runs under valgrind's memcheck: no invalid access, no use of
uninitialised memory, no definite or indirect leak, on the path that
completes and on the path that fails.

The fatal path ends the process without freeing the HTTP client; what is
still reachable then is no error."""

# ctest labels: slow

import os
import pathlib
import re
import shutil
import stat
import tempfile
import unittest
from unittest import mock

from testbed import API_HOST, BedTestCase, api_error, pelorn_bin, statically_linked

VALGRIND_ERRORS = 99
VALGRIND_OPTIONS = ["--tool=memcheck", "--leak-check=full",
                    "--errors-for-leak-kinds=definite,indirect",
                    "--show-leak-kinds=definite,indirect",
                    f"--error-exitcode={VALGRIND_ERRORS}"]


class MemcheckTest(BedTestCase):
    def setUp(self) -> None:
        super().setUp()
        valgrind = shutil.which("valgrind")
        if valgrind is None:
            self.skipTest("valgrind is not installed")
        program = pelorn_bin()
        if b"__asan_init" in pathlib.Path(program).read_bytes():
            self.skipTest("the program is built with AddressSanitizer, which valgrind cannot run")
        if statically_linked(program):
            # memcheck watches the heap by replacing malloc and free through
            # the dynamic loader; in a static program glibc's own allocator
            # runs unwatched and every one of its branches reads as
            # uninitialised. The dynamic build's runs show the same code.
            self.skipTest("the program is statically linked: valgrind cannot replace its allocator")
        self.dir = tempfile.mkdtemp(prefix="pelorn-memcheck-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "valgrind.log")
        # The bed runs its binary with a clean environment; a wrapper with
        # absolute paths puts valgrind in front of it.
        wrapper = pathlib.Path(self.dir, "pelorn-under-valgrind")
        options = " ".join(VALGRIND_OPTIONS)
        wrapper.write_text(f'#!/bin/sh\nexec "{valgrind}" {options} --log-file="{self.log}" '
                           f'"{program}" "$@"\n')
        wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
        patch = mock.patch.dict(os.environ, {"PELORN_BIN": str(wrapper)})
        patch.start()
        self.addCleanup(patch.stop)

    def run_under_valgrind(self, env: dict):
        # The 10-second run deadline starts once the HTTP client is made, so
        # valgrind's slow start-up does not count against it.
        result = self.run_pelorn(env, timeout=120)
        report = pathlib.Path(self.log).read_text()
        self.assertNotEqual(result.code, VALGRIND_ERRORS, report)
        self.assertRegex(report, re.compile(
            r"^==\d+== ERROR SUMMARY: 0 errors from 0 contexts \(suppressed: \d+ from \d+\)$",
            re.M), report)
        return result

    def test_run_that_updates_both_families(self):
        for rtype, old in (("A", "198.51.100.1"), ("AAAA", "2001:db8::1")):
            self.bed.api.add_rrset(42, "home", rtype, [old])
        result = self.run_under_valgrind(self.config(LOG_LEVEL="debug"))
        self.assertRun(result, 0, err=b"")
        self.assertEqual(len(self.bed.requests()), 9)   # echoes, zone, 2 x (read, set, TTL)
        for rtype, value in (("A", "203.0.113.7"), ("AAAA", "2001:db8::7")):
            self.assertEqual(self.bed.api.rrset(42, "home", rtype),
                             {"ttl": 300, "values": [value]})

    def test_run_that_fails_writing(self):
        self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])
        self.bed.override(API_HOST, "POST", lambda r: r.path.endswith("/set_records"),
                          ans=api_error(500, "server_error", "boom"))
        result = self.run_under_valgrind(self.config())
        self.assertRun(result, 1, out=b"", err=(
            b"updating A record failed: set rrset records failed with 500 Internal Server "
            b'Error: {"error":{"code":"server_error","message":"boom","details":null}}\n'))


if __name__ == "__main__":
    unittest.main()
