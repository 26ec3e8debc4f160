"""Running the real binary."""

from __future__ import annotations

import collections
import os
import subprocess
import time
from typing import Optional

from .names import PROXY_VARS, REPO_ROOT
from .pki import test_certs
from .server import closed_port


def pelorn_bin() -> str:
    return os.environ.get("PELORN_BIN") or str(REPO_ROOT / "build" / "dev" / "pelorn")


def pelorn_version() -> str:
    """The project version, as the program puts it in its User-Agent."""
    text = (REPO_ROOT / "CMakeLists.txt").read_text()
    marker = "project(pelorn VERSION "
    start = text.index(marker) + len(marker)
    return text[start:].split()[0].rstrip(")")


RunResult = collections.namedtuple("RunResult", "code out err elapsed")


def run_pelorn(env: dict, args=(), timeout: float = 30, *, proxy_port: Optional[int] = None,
               ca_file: Optional[str] = None) -> RunResult:
    """Runs the real binary with a clean environment: only env, plus
    HTTPS_PROXY (the given proxy, or a closed loopback port) and
    SSL_CERT_FILE (the test CA). No other proxy variable is passed."""
    full = {k: v for k, v in env.items() if v is not None}
    for var in PROXY_VARS:
        full.pop(var, None)
    full["HTTPS_PROXY"] = f"http://127.0.0.1:{proxy_port or closed_port()}"
    full["SSL_CERT_FILE"] = ca_file or test_certs()[0].ca_file
    start = time.monotonic()
    try:
        proc = subprocess.run([pelorn_bin(), *args], env=full, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"pelorn did not end within {timeout} s; stdout={e.stdout!r} "
                             f"stderr={e.stderr!r}") from None
    return RunResult(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start)
