"""Runs end-to-end test modules against a cross-built Linux program under
qemu-user: the test bed, its fake peers and the test code run natively, only
the program is emulated. A wrapper that starts the program under the emulator
becomes PELORN_BIN for the tests.

usage: run_e2e.py EMULATOR PROGRAM [unittest arguments: MODULE... -v -k PATTERN]

EMULATOR may hold the emulator's own arguments, separated by ";" as in a
CMake list. The exit status is that of testbed.runner (77: every test
skipped).
"""

import os
import pathlib
import shlex
import shutil
import sys
import tempfile
import unittest

E2E_DIR = pathlib.Path(__file__).resolve().parents[1] / "e2e"
sys.path.insert(0, str(E2E_DIR))

from testbed import runner  # noqa: E402

# What cannot be shown with the program under qemu-user, as (start of the test
# id, why). Such a test is skipped with its reason; on the real architecture
# it would have to pass.
QEMU_GAPS = [
    ("test_memcheck.",
     "valgrind runs code of the build machine: under qemu it would check the emulator"),
    ("test_direct.StaticProgramTest.",
     "strace would trace the emulator, which loads libraries of the build machine"),
]


def _qemu_gap(test_id: str) -> str:
    for prefix, why in QEMU_GAPS:
        if test_id.startswith(prefix):
            return why
    return ""


def _skip_gaps(suite: unittest.TestSuite) -> None:
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            _skip_gaps(test)
            continue
        why = _qemu_gap(test.id())
        if why:
            name = test._testMethodName
            setattr(test, name, unittest.skip(f"under qemu: {why}")(getattr(test, name)))


class _Loader(unittest.TestLoader):
    def loadTestsFromNames(self, names, module=None):
        suite = super().loadTestsFromNames(names, module)
        _skip_gaps(suite)
        return suite


def main(argv: list[str]) -> int:
    emulator, program, *rest = argv
    command = [*emulator.split(";"), str(pathlib.Path(program).resolve())]
    tmp = tempfile.mkdtemp(prefix="pelorn-qemu-e2e-")
    try:
        # The bed starts the program with a clean environment, so the wrapper
        # names everything by absolute path.
        wrapper = pathlib.Path(tmp, "pelorn")
        wrapper.write_text(f'#!/bin/sh\nexec {shlex.join(command)} "$@"\n')
        wrapper.chmod(0o755)
        os.environ["PELORN_BIN"] = str(wrapper)
        os.chdir(E2E_DIR)
        return runner.main(rest, loader=_Loader())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
