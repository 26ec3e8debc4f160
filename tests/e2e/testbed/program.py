"""Running the real binary."""

from __future__ import annotations

import collections
import functools
import os
import pathlib
import subprocess
import time
from typing import Optional

from .names import PROXY_VARS, REPO_ROOT
from .pki import test_certs
from .server import closed_port


def pelorn_bin() -> str:
    return os.environ.get("PELORN_BIN") or str(REPO_ROOT / "build" / "dev" / "pelorn")


@functools.cache
def pelorn_version() -> str:
    """The project version, as the program puts it in its User-Agent (from
    scripts/lib.sh, which reads it from the project() line)."""
    return subprocess.run(["bash", str(REPO_ROOT / "scripts" / "lib.sh"), "var", "PELORN_VERSION"],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


def statically_linked(path: str) -> bool:
    """Whether path is an ELF program without a program interpreter
    (PT_INTERP), which every dynamically linked program names."""
    data = pathlib.Path(path).read_bytes()
    if data[:4] != b"\x7fELF":
        return False
    wide, order = data[4] == 2, "little" if data[5] == 1 else "big"

    def word(at: int, size: int) -> int:
        return int.from_bytes(data[at:at + size], order)

    phoff, phentsize, phnum = ((word(32, 8), word(54, 2), word(56, 2)) if wide
                               else (word(28, 4), word(42, 2), word(44, 2)))
    return all(word(phoff + i * phentsize, 4) != 3 for i in range(phnum))


RunResult = collections.namedtuple("RunResult", "code out err elapsed")


def unsafe_output(data: bytes) -> Optional[str]:
    """Why a stream's bytes could steer a terminal or break a log line, or
    None: a C0 control other than the line feed that ends a line, DEL, a
    C1 control, or bytes that are not UTF-8."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        return f"not UTF-8 at byte {e.start}: {data[max(0, e.start - 20):e.end + 20]!r}"
    for i, c in enumerate(text):
        if c != "\n" and (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F):
            return f"control character {c!r} at character {i}: {text[max(0, i - 40):i + 20]!r}"
    return None


def check_streams(out: Optional[bytes], err: Optional[bytes], raw_output: Optional[str]) -> None:
    """The check every run of the program gets: neither captured stream
    holds a byte that could steer a terminal (unsafe_output). raw_output
    names why a run is meant to print such bytes, and skips the check."""
    if raw_output is not None:
        return
    for name, data in (("standard output", out), ("standard error", err)):
        if isinstance(data, bytes) and (why := unsafe_output(data)) is not None:
            raise AssertionError(f"{name} of the program holds a {why}")


def run_program(argv: list[str], *, raw_output: Optional[str] = None,
                **kwargs) -> subprocess.CompletedProcess:
    """subprocess.run for every run of the program outside run_pelorn:
    its captured streams get check_streams."""
    proc = subprocess.run(argv, **kwargs)
    check_streams(proc.stdout, proc.stderr, raw_output)
    return proc


def run_pelorn(env: dict, args=(), timeout: float = 30, *, proxy_port: Optional[int] = None,
               ca_file: Optional[str] = None, raw_output: Optional[str] = None) -> RunResult:
    """Runs the real binary with a clean environment: only env, plus
    HTTPS_PROXY (the given proxy, or a closed loopback port) and
    SSL_CERT_FILE (the test CA). No other proxy variable is passed. The
    streams get check_streams."""
    full = {k: v for k, v in env.items() if v is not None}
    for var in PROXY_VARS:
        full.pop(var, None)
    full["HTTPS_PROXY"] = f"http://127.0.0.1:{proxy_port or closed_port()}"
    full["SSL_CERT_FILE"] = ca_file or test_certs()[0].ca_file
    start = time.monotonic()
    try:
        proc = run_program([pelorn_bin(), *args], env=full, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout, raw_output=raw_output)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"pelorn did not end within {timeout} s; stdout={e.stdout!r} "
                             f"stderr={e.stderr!r}") from None
    return RunResult(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start)
