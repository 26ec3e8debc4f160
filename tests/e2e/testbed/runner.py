"""The test cases the modules build on."""

from __future__ import annotations

import unittest
from typing import Optional

from .bed import TestBed
from .direct import DirectMode, require_direct_mode
from .program import RunResult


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

    def assertRun(self, result: RunResult, code: int, out: Optional[bytes] = None,
                  err: Optional[bytes] = None) -> None:
        msg = f"stdout={result.out!r}\nstderr={result.err!r}"
        self.assertEqual(result.code, code, msg)
        if out is not None:
            self.assertEqual(result.out, out, msg)
        if err is not None:
            self.assertEqual(result.err, err, msg)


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
