"""Direct mode: the binary as users run it, in namespaces of its own."""

from __future__ import annotations

import ctypes
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import TYPE_CHECKING, Callable, Optional

from .names import API_HOST, ECHO4_HOST, ECHO6_HOST
from .pki import SYSTEM_STORE, install_test_ca
from .program import RunResult, pelorn_bin, run_program
from .proxy import _HandOverProxy
from .server import _Listener

if TYPE_CHECKING:
    from .bed import TestBed

# No proxy variable: the program resolves the names itself, through an
# /etc/hosts that maps them to loopback, and connects directly to the fake
# server, which listens on port 443 of 127.0.0.1 and ::1 inside a network
# namespace that has nothing but loopback. /etc/resolv.conf names a loopback
# address where nothing answers, so no outside name is ever resolved, and no
# outside address can be reached. The system CA store is the machine's own,
# or a copy of it with the test CA installed.
#
# Needs root (network and mount namespaces), unshare, nsenter and ip. The
# bed's own threads stay where they are: only the listening sockets are made
# inside the namespace, by a thread that enters it for that.

ECHO_HOSTS_DIRECT = {ECHO4_HOST: ["127.0.0.1"], ECHO6_HOST: ["::1"],
                     API_HOST: ["127.0.0.1", "::1"]}

STORE_WITH_TEST_CA = "with the test CA"   # a copy, with the CA installed as the system tools would
STORE_AS_IS = "as it is"                  # the machine's own store, untouched

_CLONE_NEWNET = 0x40000000
_direct_probe: Optional[tuple[str]] = None


def direct_mode_unavailable() -> Optional[str]:
    """Why the direct mode cannot run here, or None when it can."""
    global _direct_probe
    if _direct_probe is None:
        _direct_probe = (_probe_direct_mode(),)
    return _direct_probe[0] or None


def _probe_direct_mode() -> str:
    if not sys.platform.startswith("linux"):
        return "the direct mode needs Linux namespaces"
    if os.geteuid() != 0:
        return "the direct mode needs root, to make network and mount namespaces"
    for tool in ("unshare", "nsenter", "ip"):
        if shutil.which(tool) is None:
            return f"the direct mode needs {tool}"
    try:
        proc = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                               "ip", "link", "set", "lo", "up"],
                              capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError) as e:
        return f"unshare failed: {e}"
    if proc.returncode != 0:
        return f"unshare failed: {proc.stderr.decode(errors='replace').strip()}"
    return ""


def require_direct_mode() -> None:
    """Skips the calling test (class) when the direct mode cannot run. Where
    the skip is not allowed (CI, see runner.py) the run then fails."""
    why = direct_mode_unavailable()
    if why is not None:
        raise unittest.SkipTest(why)


def _in_netns(ns_path: str, make: Callable[[], object]) -> object:
    """make() run on a thread that has entered the network namespace at
    ns_path; the sockets it makes belong to that namespace for good."""
    libc = ctypes.CDLL(None, use_errno=True)
    out: dict = {}

    def enter_and_make() -> None:
        fd = os.open(ns_path, os.O_RDONLY)
        try:
            if libc.setns(fd, _CLONE_NEWNET) != 0:
                out["error"] = OSError(ctypes.get_errno(), f"setns {ns_path}")
                return
            out["value"] = make()
        except Exception as e:  # handed to the caller
            out["error"] = e
        finally:
            os.close(fd)

    # The thread ends inside the namespace; the caller's threads never enter it.
    t = threading.Thread(target=enter_and_make)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def _listen_at(family: int, address: str, port: int) -> socket.socket:
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    sock.bind((address, port))
    sock.listen(64)
    return sock


# and waits until its standard input closes.
_HOLDER = """set -e
ip link set lo up
mount --bind "$1" /etc/hosts
mount --bind "$2" /etc/resolv.conf
if [ -n "$3" ]; then mount --bind "$3" /etc/ssl/certs; fi
echo ready
exec cat >/dev/null
"""


class DirectMode:
    """Network and mount namespaces for running the binary without a proxy;
    a context manager. The bed's server answers on port 443 of 127.0.0.1
    and ::1 inside them, and records each connection's address family.

    hosts: the names /etc/hosts gives, each with its addresses (default:
    the echoes on 127.0.0.1 and ::1, the API on both). store: the system CA
    store seen at /etc/ssl/certs, STORE_WITH_TEST_CA or STORE_AS_IS.
    With proxy, a CONNECT proxy listens on 127.0.0.1 inside too (proxy_url);
    it hands its tunnels to the server there."""

    def __init__(self, bed: "TestBed", *, hosts: Optional[dict[str, list[str]]] = None,
                 store: str = STORE_WITH_TEST_CA, proxy: bool = False):
        if store not in (STORE_WITH_TEST_CA, STORE_AS_IS):
            raise ValueError(f"unknown store {store!r}")
        self.bed = bed
        self.hosts = dict(ECHO_HOSTS_DIRECT if hosts is None else hosts)
        self.store = store
        self.want_proxy = proxy
        self.dir = ""
        self._holder: Optional[subprocess.Popen] = None
        self._parts: list[_Listener] = []
        self.proxy_url = ""

    def __enter__(self) -> "DirectMode":
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _start(self) -> None:
        require_direct_mode()
        self.dir = tempfile.mkdtemp(prefix="pelorn-direct-")
        hosts = os.path.join(self.dir, "hosts")
        pathlib.Path(hosts).write_text("127.0.0.1 localhost\n::1 localhost\n" + "".join(
            f"{address} {name}\n" for name, addresses in self.hosts.items()
            for address in addresses))
        resolv = os.path.join(self.dir, "resolv.conf")
        # Nothing listens on port 53 of loopback in the namespace.
        pathlib.Path(resolv).write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        store = ""
        if self.store == STORE_WITH_TEST_CA:
            store = os.path.join(self.dir, "certs")
            shutil.copytree(SYSTEM_STORE, store, symlinks=True)
            install_test_ca(store, self.bed.trusted.ca_file)
        self._holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--",
             "/bin/sh", "-c", _HOLDER, "holder", hosts, resolv, store],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self._holder.stdout.readline() != b"ready\n":
            self._holder.wait(10)
            raise RuntimeError("the namespaces could not be made: "
                               + self._holder.stderr.read().decode(errors="replace").strip())
        netns = f"/proc/{self._holder.pid}/ns/net"
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            sock = _in_netns(netns, lambda: _listen_at(family, address, 443))
            self._parts.append(self.bed.server_class(self.bed, self.bed.trusted, self.bed.other,
                                                     sock))
        if self.want_proxy:
            sock = _in_netns(netns, lambda: _listen_at(socket.AF_INET, "127.0.0.1", 0))
            proxy = _HandOverProxy(self.bed, self._parts[0], sock)
            self._parts.append(proxy)
            self.proxy_url = f"http://127.0.0.1:{proxy.port}"

    def close(self) -> None:
        for part in self._parts:
            part.close()
        self._parts = []
        if self._holder is not None:
            self._holder.stdin.close()
            try:
                self._holder.wait(10)
            except subprocess.TimeoutExpired:
                self._holder.kill()
                self._holder.wait()
            self._holder.stdout.close()
            self._holder.stderr.close()
            self._holder = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = ""

    def command(self, argv: list[str]) -> list[str]:
        """argv, to be run inside the namespaces."""
        pid = self._holder.pid
        return ["nsenter", f"--net=/proc/{pid}/ns/net", f"--mount=/proc/{pid}/ns/mnt", "--",
                *argv]

    def run_pelorn(self, env: dict, args=(), timeout: float = 30, *,
                   raw_output: Optional[str] = None) -> RunResult:
        """Runs the real binary inside with exactly env (None values
        dropped): no proxy variable and no SSL_CERT_FILE unless env has one."""
        full = {k: v for k, v in env.items() if v is not None}
        start = time.monotonic()
        try:
            proc = run_program(self.command([pelorn_bin(), *args]), env=full,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                               raw_output=raw_output)
        except subprocess.TimeoutExpired as e:
            raise AssertionError(f"pelorn did not end within {timeout} s; stdout={e.stdout!r} "
                                 f"stderr={e.stderr!r}") from None
        return RunResult(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start)
