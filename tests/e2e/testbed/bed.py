"""The bed: the server, the proxy and the API model together, with the
state a test sets and reads."""

from __future__ import annotations

import dataclasses
import threading
from typing import Callable, Optional, Union

from .api import FakeDnsApi
from .messages import Answer, Body, Connection, Override, Request, answer
from .names import API_HOST, DEFAULT_IPV4, DEFAULT_IPV6, ECHO4_HOST, ECHO6_HOST, PING_HOST
from .pki import test_certs
from .program import RunResult, run_pelorn
from .proxy import ConnectProxy
from .server import FakeServer


@dataclasses.dataclass(frozen=True)
class ConnectPlan:
    """What the proxy does with one CONNECT before it tunnels: wait delay
    seconds first when delayed (None: for ever), answer it and then stay
    silent, or refuse it."""
    delayed: bool = False
    delay: Optional[float] = None
    silent: bool = False
    refuse: bool = False


class TestBed:
    __test__ = False  # not a test class, whatever unittest's loader thinks

    def __init__(self, cert_dir: Optional[str] = None):
        self.trusted, self.other = test_certs(cert_dir)
        self.lock = threading.RLock()
        self.faults: list[str] = []
        self.server: Optional[FakeServer] = None
        self.proxy: Optional[ConnectProxy] = None
        self._stop_waits = threading.Event()
        self.reset()

    # The parts a bed is made of; a subclass may bring its own.
    server_class = FakeServer
    proxy_class = ConnectProxy

    def start(self) -> "TestBed":
        self.server = self.server_class(self, self.trusted, self.other)
        self.proxy = self.proxy_class(self, self.server.port)
        return self

    def stop(self) -> None:
        self._stop_waits.set()
        for part in (self.proxy, self.server):
            if part is not None:
                part.close()

    def reset(self) -> None:
        """Back to the default state: zone example.com (id 42, ttl 3600) with no
        record sets, default echo answers, no overrides, nothing recorded."""
        with self.lock:
            self._stop_waits.set()            # wakes answers still stalling from before
            self._stop_waits = threading.Event()
            self.api = FakeDnsApi()
            self.api.add_zone(42, "example.com", 3600)
            self.ipv4_answer: Body = DEFAULT_IPV4
            self.ipv6_answer: Body = DEFAULT_IPV6
            self.overrides: list[Override] = []
            self._requests: list[Request] = []
            self.tunnels: list[str] = []
            self.proxy_heads: list[bytes] = []
            self.handshakes: list[Optional[str]] = []
            self.untrusted_hosts: set[str] = set()
            self.refuse_connect = False
            # Per host of a CONNECT: seconds before the proxy answers it (None:
            # never), and the hosts whose tunnel is answered and then silent.
            self.connect_delays: dict[str, Optional[float]] = {}
            self.silent_tunnels: set[str] = set()
            # TLS connections of the fake server, by connection id.
            self.connections: dict[int, Connection] = {}
            self.http2 = False

    @property
    def token(self) -> str:
        return self.api.token

    def requests(self) -> list[Request]:
        with self.lock:
            return list(self._requests)

    def connections_by_host(self) -> dict[str, list[Connection]]:
        """The connections that carried requests, per Host, in order of use."""
        with self.lock:
            out: dict[str, list[Connection]] = {}
            for r in self._requests:
                conn = self.connections.get(r.conn)
                if conn is not None and conn not in out.setdefault(r.host, []):
                    out[r.host].append(conn)
            return out

    def override(self, host: str, method: Optional[str] = None,
                 match: Union[str, Callable[[Request], bool], None] = None,
                 ans: Optional[Answer] = None, times: Optional[int] = None, **kw) -> None:
        """Answers matching requests with ans (or answer(**kw)) instead of the
        fake. Earlier overrides win; times limits how often one applies."""
        with self.lock:
            self.overrides.append(Override(host, method, match, ans or answer(**kw), times))

    def _answer_for(self, req: Request) -> Answer:
        with self.lock:
            for o in self.overrides:
                if o.matches(req):
                    if o.times is not None:
                        o.times -= 1
                    return o.answer
            if req.host == ECHO4_HOST:
                return answer(200, self.ipv4_answer)
            if req.host == ECHO6_HOST:
                return answer(200, self.ipv6_answer)
            if req.host == API_HOST:
                return self.api.handle(req)
            if req.host == PING_HOST:
                return answer(200, "OK")
            return answer(421, "no such host here\n")

    def connect_plan(self, host: str) -> ConnectPlan:
        """How the proxy answers a CONNECT to host (called with the lock held)."""
        return ConnectPlan(delayed=host in self.connect_delays,
                           delay=self.connect_delays.get(host),
                           silent=host in self.silent_tunnels)

    def run_pelorn(self, env: dict, args=(), timeout: float = 30, *,
                   raw_output: Optional[str] = None) -> RunResult:
        return run_pelorn(env, args, timeout, proxy_port=self.proxy.port,
                          ca_file=self.trusted.ca_file, raw_output=raw_output)
