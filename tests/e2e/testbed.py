"""Fake peers for running the real pelorn binary on loopback.

The bed has three parts, all on 127.0.0.1 with ephemeral ports:

- a CONNECT proxy that tunnels every CONNECT to the fake server, whatever
  host it names, so the program resolves no name and reaches nothing but
  loopback (the program is pointed at it through HTTPS_PROXY);
- one HTTPS server that plays the two address echoes and the DNS API,
  choosing by the Host header, with a certificate from a throw-away CA that
  the program is told to trust through SSL_CERT_FILE;
- an in-memory DNS API that answers like the real service.

Every request is recorded as it arrived, before it is answered, so a test
can assert the exact sequence of requests and that nothing else came.
A test can replace any answer (status, reason phrase, headers, body) and
make it misbehave (delay, stall mid-body, cut the connection, garbage).

Standard library only, plus the openssl command for the certificates, and
for HTTP/2 the h2 package: Debian's python3-h2, which only the system
interpreter /usr/bin/python3 sees (the first python3 on PATH may be another
one). The tests are run with /usr/bin/python3 (tests/CMakeLists.txt); run
them by hand the same way: `cd tests/e2e && /usr/bin/python3 -m unittest`.

DirectMode runs the binary without any proxy, in network and mount
namespaces of its own where the fake server listens on port 443 of
127.0.0.1 and ::1 (needs root; see the section below).

Run `python3 testbed.py serve --dir DIR` for a long-lived bed driven by
line commands on stdin (used by scripts/demo).
"""

from __future__ import annotations

import atexit
import collections
import ctypes
import dataclasses
import http
import itertools
import json
import os
import pathlib
import selectors
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import urllib.parse
from typing import Callable, Optional, Union

API_HOST = "api.hetzner.cloud"
ECHO4_HOST = "api.ipify.org"
ECHO6_HOST = "api6.ipify.org"
SERVER_NAMES = (API_HOST, ECHO4_HOST, ECHO6_HOST)

DEFAULT_IPV4 = "203.0.113.7"
DEFAULT_IPV6 = "2001:db8::7"
DEFAULT_TOKEN = "e2e-token-Qx7vR2"

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]

# Proxy variables the runner never passes on: only HTTPS_PROXY, set by the
# runner itself, may reach the program.
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY")


def pelorn_bin() -> str:
    return os.environ.get("PELORN_BIN") or str(REPO_ROOT / "build" / "dev" / "pelorn")


def pelorn_version() -> str:
    """The project version, as the program puts it in its User-Agent."""
    text = (REPO_ROOT / "CMakeLists.txt").read_text()
    marker = "project(pelorn VERSION "
    start = text.index(marker) + len(marker)
    return text[start:].split()[0].rstrip(")")


# --------------------------------------------------------------------------
# Certificates


@dataclasses.dataclass(frozen=True)
class CertSet:
    ca_file: str      # the CA certificate a client trusts
    cert_file: str    # the server certificate, SAN = SERVER_NAMES
    key_file: str


def _openssl(*args: str, cwd: str) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(directory: str, prefix: str, ca_name: str) -> CertSet:
    """A CA and one server certificate for all three host names, signed by it."""
    ca_key, ca_pem = f"{prefix}ca.key", f"{prefix}ca.pem"
    key, csr, pem = f"{prefix}server.key", f"{prefix}server.csr", f"{prefix}server.pem"
    ext = f"{prefix}server.ext"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "3", "-subj", f"/CN={ca_name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", csr, "-subj", f"/CN={API_HOST}", cwd=directory)
    san = ",".join(f"DNS:{n}" for n in SERVER_NAMES)
    pathlib.Path(directory, ext).write_text(
        f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
             "-out", pem, "-days", "3", "-sha256", "-extfile", ext, cwd=directory)
    return CertSet(os.path.join(directory, ca_pem), os.path.join(directory, pem),
                   os.path.join(directory, key))


_certs_lock = threading.Lock()
_certs: Optional[tuple[CertSet, CertSet]] = None


def test_certs(directory: Optional[str] = None) -> tuple[CertSet, CertSet]:
    """(trusted, other): made once per process and reused.

    "other" comes from an unrelated CA that the program is never told about.
    Without a directory the files live in a temp dir removed at exit.
    """
    global _certs
    with _certs_lock:
        if _certs is None:
            if directory is None:
                directory = tempfile.mkdtemp(prefix="pelorn-e2e-")
                atexit.register(shutil.rmtree, directory, True)
            _certs = (make_certs(directory, "", "pelorn test CA"),
                      make_certs(directory, "other-", "unrelated test CA"))
        return _certs


# --------------------------------------------------------------------------
# Requests and answers


@dataclasses.dataclass
class Request:
    conn: int                        # connection id, one per TLS connection
    host: str                        # Host header, lowercased, without :443
    method: str
    target: str                      # request target exactly as on the request line
    headers: list[tuple[str, str]]   # in order, names as sent
    body: bytes

    @property
    def path(self) -> str:
        return self.target.partition("?")[0]

    @property
    def query(self) -> str:
        return self.target.partition("?")[2]

    def header(self, name: str) -> Optional[str]:
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name: str) -> list[str]:
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def key(self) -> tuple:
        """What the sequence assertions compare."""
        return (self.host, self.method, self.path, self.query, self.body)


@dataclasses.dataclass(frozen=True)
class Connection:
    conn: int                # connection id, as in Request.conn
    family: str              # "IPv4" or "IPv6": the socket the client connected to
    alpn: Optional[str]      # the protocol chosen by ALPN: "h2", "http/1.1" or None


Body = Union[bytes, str, dict, list, None]


def _body_bytes(body: Body) -> bytes:
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body, separators=(",", ":")).encode() + b"\n"


@dataclasses.dataclass
class Answer:
    """One scripted answer and, optionally, how it misbehaves."""
    status: int = 200
    reason: Optional[str] = None            # verbatim; default: the standard phrase
    headers: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    body: bytes = b""
    content_length: bool = True             # send Content-Length (else close-delimited)
    delay: float = 0.0                      # seconds before anything is sent
    stall: Optional[tuple[int, float]] = None   # (body bytes sent, seconds to hang), then close
    close_after: Optional[int] = None       # close after this many body bytes
    close_before_status: bool = False       # close without sending anything
    raw: Optional[bytes] = None             # send these bytes instead of a response, then close
    # HTTP/2 only: reset the stream with this error code instead of answering
    # (the connection stays); or after the answer send GOAWAY naming its
    # stream the last one: GOAWAY_WITH_ANSWER in the same write, or
    # GOAWAY_AT_NEXT when the next request has arrived (which then stays
    # unanswered, as a server that is closing leaves it).
    reset: Optional[int] = None
    goaway: Optional[str] = None


GOAWAY_WITH_ANSWER = "with the answer"
GOAWAY_AT_NEXT = "at the next request"


def answer(status: int = 200, body: Body = b"", **kw) -> Answer:
    return Answer(status=status, body=_body_bytes(body), **kw)


def api_error(status: int, code: str, message: str, **kw) -> Answer:
    return answer(status, {"error": {"code": code, "message": message, "details": None}}, **kw)


@dataclasses.dataclass
class Override:
    host: str
    method: Optional[str]
    match: Union[str, Callable[[Request], bool], None]   # path prefix or predicate
    answer: Answer
    times: Optional[int]

    def matches(self, req: Request) -> bool:
        if self.times is not None and self.times <= 0:
            return False
        if req.host != self.host or (self.method and req.method != self.method):
            return False
        if self.match is None:
            return True
        if callable(self.match):
            return bool(self.match(req))
        return req.path.startswith(self.match)


# --------------------------------------------------------------------------
# The fake DNS API


def _pagination(total: int) -> dict:
    return {"pagination": {"page": 1, "per_page": 25, "previous_page": None, "next_page": None,
                           "last_page": 1, "total_entries": total}}


class FakeDnsApi:
    """Zones and record sets in memory, answered like the real service."""

    def __init__(self, token: str = DEFAULT_TOKEN):
        self.token = token
        self.zones: dict[int, dict] = {}
        self.rrsets: dict[tuple[int, str, str], dict] = {}
        self._next_action = 1

    def add_zone(self, zone_id: int, name: str, ttl: int = 3600) -> None:
        self.zones[zone_id] = {"id": zone_id, "name": name, "ttl": ttl}

    def add_rrset(self, zone_id: int, name: str, rtype: str, values: list[str],
                  ttl: Optional[int] = None) -> None:
        self.rrsets[(zone_id, name, rtype)] = {
            "name": name, "type": rtype, "ttl": ttl,
            "records": [{"value": v, "comment": None} for v in values]}

    def rrset(self, zone_id: int, name: str, rtype: str) -> Optional[dict]:
        """(ttl, [values]) view of a stored record set, or None."""
        rs = self.rrsets.get((zone_id, name, rtype))
        if rs is None:
            return None
        return {"ttl": rs["ttl"], "values": [r["value"] for r in rs["records"]]}

    # -- answers

    def _zone_json(self, z: dict) -> dict:
        return {"id": z["id"], "name": z["name"], "created": "2016-01-30T23:55:00+00:00",
                "mode": "primary", "ttl": z["ttl"], "protection": {"delete": False},
                "labels": {}, "primary_nameservers": [], "record_count": sum(
                    1 for k in self.rrsets if k[0] == z["id"]),
                "status": "ok", "registrar": "hetzner",
                "authoritative_nameservers": {
                    "assigned": ["hydrogen.ns.example."], "delegated": [],
                    "delegation_last_check": None, "delegation_status": "valid"}}

    def _rrset_json(self, zone_id: int, rs: dict) -> dict:
        return {"id": f"{rs['name']}/{rs['type']}", "name": rs["name"], "type": rs["type"],
                "ttl": rs["ttl"], "labels": {}, "protection": {"change": False},
                "records": [dict(r) for r in rs["records"]], "zone": zone_id}

    def _action(self, command: str, zone_id: int) -> dict:
        action_id, self._next_action = self._next_action, self._next_action + 1
        return {"id": action_id, "command": command, "status": "running", "progress": 0,
                "started": "2016-01-30T23:55:00Z", "finished": None,
                "resources": [{"id": zone_id, "type": "zone"}], "error": None}

    def handle(self, req: Request) -> Answer:
        if req.header_values("Authorization") != [f"Bearer {self.token}"]:
            return api_error(401, "unauthorized", "unable to authenticate")
        segments = [urllib.parse.unquote(s) for s in req.path.split("/")[1:]]
        query = urllib.parse.parse_qs(req.query, keep_blank_values=True)
        if segments[:2] != ["v1", "zones"]:
            return api_error(404, "not_found", "not found")
        rest = segments[2:]
        if not rest and req.method == "GET":
            names = query.get("name")
            zones = [z for z in self.zones.values() if not names or z["name"] == names[0]]
            return answer(200, {"zones": [self._zone_json(z) for z in zones],
                                "meta": _pagination(len(zones))})
        zone = self.zones.get(int(rest[0])) if rest and rest[0].isdigit() else None
        if zone is None:
            return api_error(404, "not_found", "zone not found")
        zid = zone["id"]
        if rest[1:] == ["rrsets"] and req.method == "GET":
            names, types = query.get("name"), query.get("type")
            found = [self._rrset_json(zid, rs) for (z, n, t), rs in sorted(self.rrsets.items())
                     if z == zid and (not names or n in names) and (not types or t in types)]
            return answer(200, {"rrsets": found, "meta": _pagination(len(found))})
        if req.method != "POST":
            return api_error(404, "not_found", "not found")
        try:
            payload = json.loads(req.body)
        except ValueError:
            return api_error(400, "json_error", "invalid JSON")
        if rest[1:] == ["rrsets"]:
            return self._create(zid, payload)
        if len(rest) == 6 and rest[1] == "rrsets" and rest[4] == "actions":
            rs = self.rrsets.get((zid, rest[2], rest[3]))
            if rs is None:
                return api_error(404, "not_found", "rrset not found")
            if rest[5] == "set_records":
                records = _records(payload)
                if records is None:
                    return api_error(422, "invalid_input", "invalid input in field 'records'")
                rs["records"] = records
                return answer(201, {"action": self._action("set_rrset_records", zid)})
            if rest[5] == "change_ttl":
                ttl = payload.get("ttl") if isinstance(payload, dict) else "missing"
                if ttl is not None and (not isinstance(ttl, int) or isinstance(ttl, bool)):
                    return api_error(422, "invalid_input", "invalid input in field 'ttl'")
                rs["ttl"] = ttl
                return answer(201, {"action": self._action("change_rrset_ttl", zid)})
        return api_error(404, "not_found", "not found")

    def _create(self, zid: int, payload) -> Answer:
        if not isinstance(payload, dict):
            return api_error(422, "invalid_input", "invalid input")
        name, rtype, ttl = payload.get("name"), payload.get("type"), payload.get("ttl")
        records = _records(payload)
        if (not isinstance(name, str) or not isinstance(rtype, str) or records is None
                or (ttl is not None and (not isinstance(ttl, int) or isinstance(ttl, bool)))):
            return api_error(422, "invalid_input", "invalid input")
        if (zid, name, rtype) in self.rrsets:
            return api_error(409, "uniqueness_error", "rrset already exists")
        self.rrsets[(zid, name, rtype)] = {"name": name, "type": rtype, "ttl": ttl,
                                            "records": records}
        return answer(201, {"rrset": self._rrset_json(zid, self.rrsets[(zid, name, rtype)]),
                            "action": self._action("create_rrset", zid)})


def _records(payload) -> Optional[list[dict]]:
    records = payload.get("records") if isinstance(payload, dict) else None
    if not isinstance(records, list) or not all(
            isinstance(r, dict) and isinstance(r.get("value"), str) for r in records):
        return None
    return [{"value": r["value"], "comment": r.get("comment")} for r in records]


# --------------------------------------------------------------------------
# Sockets


_QUIET = (OSError, ssl.SSLError, EOFError, ValueError)


def _listen() -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    return sock


# Connection ids are unique across all listeners of the process, so that a
# server listening on several sockets still numbers its connections apart.
_CONN_IDS = itertools.count(1)


class _Listener:
    """Accepts connections on its own thread and serves each on another.

    Listens on sock when given (one made in another network namespace, say),
    else on an ephemeral port of 127.0.0.1."""

    def __init__(self, bed: "TestBed", sock: Optional[socket.socket] = None):
        self.bed = bed
        self.sock = sock or _listen()
        self.port = self.sock.getsockname()[1]
        self._ids = _CONN_IDS
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._guarded, args=(conn, next(self._ids)),
                             daemon=True).start()

    def _guarded(self, conn: socket.socket, conn_id: int) -> None:
        try:
            self.serve(conn, conn_id)
        except _QUIET:
            pass  # the client went away; nothing to report
        except Exception:  # a fault in the bed itself: keep it for the test to see
            self.bed.faults.append(traceback.format_exc())
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def serve(self, conn: socket.socket, conn_id: int) -> None:
        raise NotImplementedError

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


class FakeServer(_Listener):
    """The one HTTPS server behind every host name. It offers HTTP/1.1 by
    ALPN, and h2 first when the bed's http2 is set."""

    def __init__(self, bed: "TestBed", trusted: CertSet, other: CertSet,
                 sock: Optional[socket.socket] = None):
        self.other_ctx = self._context(other)
        self.ctx = self._context(trusted)
        self.ctx.sni_callback = self._pick_cert
        self.h2_ctx = self._context(trusted, ["h2", "http/1.1"])
        self.h2_ctx.sni_callback = self._pick_cert
        super().__init__(bed, sock)

    @staticmethod
    def _context(certs: CertSet, alpn: tuple = ("http/1.1",)) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs.cert_file, certs.key_file)
        ctx.set_alpn_protocols(list(alpn))
        return ctx

    def _pick_cert(self, sslobj, server_name, _ctx) -> None:
        with self.bed.lock:
            self.bed.handshakes.append(server_name)
            if server_name in self.bed.untrusted_hosts:
                sslobj.context = self.other_ctx

    def serve(self, raw: socket.socket, conn_id: int) -> None:
        raw.settimeout(30)
        family = "IPv6" if raw.family == socket.AF_INET6 else "IPv4"
        ctx = self.h2_ctx if self.bed.http2 else self.ctx
        # The TLS socket takes over the descriptor: it, not raw, must be closed.
        with ctx.wrap_socket(raw, server_side=True) as conn, conn.makefile("rb") as reader:
            alpn = conn.selected_alpn_protocol()
            with self.bed.lock:
                self.bed.connections[conn_id] = Connection(conn_id, family, alpn)
            if alpn == "h2":
                _serve_h2(self.bed, conn, conn_id)
                return
            while True:
                req = self._read_request(reader, conn_id)
                if req is None:
                    return
                with self.bed.lock:
                    self.bed._requests.append(req)
                if not self._send(conn, self.bed._answer_for(req), req):
                    return

    @staticmethod
    def _read_request(reader, conn_id: int) -> Optional[Request]:
        line = reader.readline(65537)
        while line in (b"\r\n", b"\n"):
            line = reader.readline(65537)
        if not line:
            return None
        parts = line.rstrip(b"\r\n").decode("latin-1").split(" ")
        if len(parts) != 3:
            return None
        method, target, _version = parts
        headers = []
        while True:
            h = reader.readline(65537)
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").rstrip("\r\n").partition(":")
            headers.append((name, value.strip(" \t")))
        req = Request(conn_id, "", method, target, headers, b"")
        host = (req.header("Host") or "").lower()
        req.host = host[:-4] if host.endswith(":443") else host
        if (req.header("Transfer-Encoding") or "").lower() == "chunked":
            chunks = []
            while True:
                size = int(reader.readline(1024).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while reader.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(reader.read(size))
                reader.readline(16)
            req.body = b"".join(chunks)
        elif req.header("Content-Length"):
            req.body = reader.read(int(req.header("Content-Length")))
        return req

    def _send(self, conn: ssl.SSLSocket, ans: Answer, req: Request) -> bool:
        stop = self.bed._stop_waits
        if _ends_before_status(stop, conn, ans):
            return False
        head_bytes, keep = self._render_head(ans, req)
        if ans.stall is not None:
            sent, seconds = ans.stall
            conn.sendall(head_bytes + ans.body[:sent])
            stop.wait(seconds)
            return False
        if ans.close_after is not None:
            conn.sendall(head_bytes + ans.body[:ans.close_after])
            return False
        conn.sendall(head_bytes + (ans.body if req.method != "HEAD" else b""))
        return keep

    @staticmethod
    def _render_head(ans: Answer, req: Request) -> tuple[bytes, bool]:
        """The status line and header block of ans, and whether the
        connection stays open after it."""
        reason = ans.reason
        if reason is None:
            try:
                reason = http.HTTPStatus(ans.status).phrase
            except ValueError:
                reason = "Unknown"
        headers = list(ans.headers) + _added_headers(ans, req)
        keep = (ans.content_length and ans.stall is None and ans.close_after is None
                and (req.header("Connection") or "").lower() != "close")
        headers.append(("Connection", "keep-alive" if keep else "close"))
        head = f"HTTP/1.1 {ans.status} {reason}\r\n" + "".join(
            f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        return head.encode("utf-8"), keep


def _ends_before_status(stop: threading.Event, conn: ssl.SSLSocket, ans: Answer) -> bool:
    """Plays the misbehaviours that end an answer before its status line
    (over either protocol); True when one of them did."""
    if ans.delay and stop.wait(ans.delay):
        return True
    if ans.close_before_status:
        return True
    if ans.raw is not None:
        conn.sendall(ans.raw)
        return True
    return False


def _added_headers(ans: Answer, req: Request) -> list[tuple[str, str]]:
    """The header fields the fake adds to those of ans, as the real peers
    send them: a content type, the length, and the API's rate limits."""
    names = {n.lower() for n, _ in ans.headers}
    added = []
    if "content-type" not in names:
        added.append(("Content-Type", "application/json" if req.host == API_HOST
                      else "text/plain; charset=utf-8"))
    if ans.content_length and "content-length" not in names:
        added.append(("Content-Length", str(len(ans.body))))
    if req.host == API_HOST:
        added += [("RateLimit-Limit", "3600"), ("RateLimit-Remaining", "3599"),
                  ("RateLimit-Reset", str(int(time.time()) + 1))]
    return added


class ConnectProxy(_Listener):
    """Tunnels every CONNECT to the fake server, whatever host it names."""

    def __init__(self, bed: "TestBed", server_port: int, sock: Optional[socket.socket] = None):
        self.server_port = server_port
        super().__init__(bed, sock)

    def serve(self, client: socket.socket, conn_id: int) -> None:
        client.settimeout(30)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = client.recv(65536)
            if not chunk or len(data) > 65536:
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        request_line = head.split(b"\r\n")[0].decode("latin-1")
        parts = request_line.split(" ")
        with self.bed.lock:
            self.bed.proxy_heads.append(head + b"\r\n\r\n")
            refuse = self.bed.refuse_connect
        if len(parts) != 3 or parts[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                           b"Connection: close\r\n\r\n")
            return
        with self.bed.lock:
            self.bed.tunnels.append(parts[1])
        if refuse:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                           b"Connection: close\r\n\r\n")
            return
        self._tunnel(client, rest)

    def _tunnel(self, client: socket.socket, rest: bytes) -> None:
        """Answers the CONNECT and relays the tunnel to the server; rest is
        what the client sent after its CONNECT head."""
        upstream = socket.create_connection(("127.0.0.1", self.server_port), timeout=30)
        try:
            upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            self._pipe(client, upstream)
        finally:
            upstream.close()

    def _pipe(self, a: socket.socket, b: socket.socket) -> None:
        a.settimeout(None)
        b.settimeout(None)
        peer = {a: b, b: a}
        open_ = {a, b}
        with selectors.DefaultSelector() as sel:
            sel.register(a, selectors.EVENT_READ)
            sel.register(b, selectors.EVENT_READ)
            while open_:
                for key, _ in sel.select():
                    src = key.fileobj
                    try:
                        chunk = src.recv(65536)
                    except OSError:
                        return
                    if chunk:
                        peer[src].sendall(chunk)
                        continue
                    sel.unregister(src)
                    open_.discard(src)
                    try:
                        peer[src].shutdown(socket.SHUT_WR)
                    except OSError:
                        return


def closed_port() -> int:
    """A loopback port bound but not listening: every connection is refused."""
    global _closed_sock
    if _closed_sock is None:
        _closed_sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        _closed_sock.bind(("127.0.0.1", 0))
    return _closed_sock.getsockname()[1]


_closed_sock: Optional[socket.socket] = None


# --------------------------------------------------------------------------
# HTTP/2


# Header fields that belong to one HTTP/1.1 connection and have no place in
# HTTP/2, where sending them is a protocol error.
_HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}


def _serve_h2(bed: "TestBed", conn: ssl.SSLSocket, conn_id: int) -> None:
    """Serves one connection that chose h2: every stream that ends is one
    request, recorded and answered like one over HTTP/1.1.

    Needs the h2 package: Debian's python3-h2, which /usr/bin/python3 sees."""
    from h2.config import H2Configuration
    from h2.connection import H2Connection
    import h2.events as events

    h2c = H2Connection(H2Configuration(client_side=False, header_encoding=None))
    h2c.initiate_connection()
    conn.sendall(h2c.data_to_send())
    streams: dict[int, Request] = {}
    closing_after: Optional[int] = None  # the last stream, once GOAWAY_AT_NEXT is due
    while True:
        data = conn.recv(65536)
        if not data:
            return
        for event in h2c.receive_data(data):
            if isinstance(event, events.RequestReceived):
                streams[event.stream_id] = _h2_request(event.headers, conn_id)
            elif isinstance(event, events.DataReceived):
                if event.stream_id in streams:
                    streams[event.stream_id].body += event.data
                h2c.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, events.StreamEnded):
                req = streams.pop(event.stream_id, None)
                if req is None:
                    continue
                with bed.lock:
                    bed._requests.append(req)
                if closing_after is not None:
                    _goaway(conn, h2c, closing_after, b"")
                    return
                ans = bed._answer_for(req)
                if not _send_h2(bed, conn, h2c, event.stream_id, ans, req):
                    return
                if ans.goaway == GOAWAY_AT_NEXT:
                    closing_after = event.stream_id
            elif isinstance(event, events.StreamReset):
                streams.pop(event.stream_id, None)
            elif isinstance(event, events.ConnectionTerminated):
                conn.sendall(h2c.data_to_send())
                return
        out = h2c.data_to_send()
        if out:
            conn.sendall(out)


def _h2_request(headers: list[tuple[bytes, bytes]], conn_id: int) -> Request:
    """The request a header block stands for: the pseudo-header fields give
    method, target and host; the others are kept as sent."""
    pseudo: dict[str, str] = {}
    regular: list[tuple[str, str]] = []
    for name, value in headers:
        n, v = name.decode("latin-1"), value.decode("latin-1")
        if n.startswith(":"):
            pseudo[n] = v
        else:
            regular.append((n, v))
    host = pseudo.get(":authority", "").lower()
    return Request(conn_id, host[:-4] if host.endswith(":443") else host,
                   pseudo.get(":method", ""), pseudo.get(":path", ""), regular, b"")


def _h2_head(ans: Answer, req: Request) -> list[tuple[str, str]]:
    """The header block of ans over HTTP/2; it has no reason phrase."""
    headers = [(":status", str(ans.status))]
    headers += [(n.lower(), v) for n, v in ans.headers if n.lower() not in _HOP_BY_HOP]
    headers += [(n.lower(), v) for n, v in _added_headers(ans, req)]
    return headers


def _send_h2(bed: "TestBed", conn: ssl.SSLSocket, h2c, stream_id: int, ans: Answer,
             req: Request) -> bool:
    """Plays ans on its stream; False when the connection is to be closed.
    A stall or a cut ends the connection, as over HTTP/1.1."""
    stop = bed._stop_waits
    if _ends_before_status(stop, conn, ans):
        return False
    if ans.reset is not None:
        h2c.reset_stream(stream_id, ans.reset)
        conn.sendall(h2c.data_to_send())
        return True
    body = ans.body
    cut = ans.stall[0] if ans.stall is not None else ans.close_after
    whole = cut is None
    if not whole:
        body = body[:cut]
    h2c.send_headers(stream_id, _h2_head(ans, req), end_stream=whole and not body)
    while body:
        room = min(h2c.local_flow_control_window(stream_id), h2c.max_outbound_frame_size)
        if room <= 0:
            conn.sendall(h2c.data_to_send())
            more = conn.recv(65536)
            if not more:
                return False
            h2c.receive_data(more)  # window updates; the client sends nothing else now
            continue
        chunk, body = body[:room], body[room:]
        h2c.send_data(stream_id, chunk, end_stream=whole and not body)
    if ans.goaway == GOAWAY_WITH_ANSWER:
        _goaway(conn, h2c, stream_id, h2c.data_to_send())
        return False
    conn.sendall(h2c.data_to_send())
    if ans.stall is not None:
        stop.wait(ans.stall[1])
        return False
    return whole


def _goaway(conn: ssl.SSLSocket, h2c, last_stream: int, before: bytes) -> None:
    """Sends before and a GOAWAY naming last_stream in one write, then waits
    for the client to close: closing first could turn what the client sent
    meanwhile into a reset that swallows the answer."""
    h2c.close_connection(last_stream_id=last_stream)
    conn.sendall(before + h2c.data_to_send())
    conn.settimeout(5)
    while conn.recv(65536):
        pass


# --------------------------------------------------------------------------
# Running the binary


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


# --------------------------------------------------------------------------
# The bed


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
            return answer(421, "no such host here\n")

    def run_pelorn(self, env: dict, args=(), timeout: float = 30) -> RunResult:
        return run_pelorn(env, args, timeout, proxy_port=self.proxy.port,
                          ca_file=self.trusted.ca_file)


# --------------------------------------------------------------------------
# Direct mode: the binary as users run it, in namespaces of its own
#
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

SYSTEM_STORE = "/etc/ssl/certs"
SYSTEM_BUNDLE_NAME = "ca-certificates.crt"

# Set (to 1) where the direct mode must run: its tests then fail instead of
# being skipped when the namespaces cannot be made.
REQUIRE_DIRECT_VAR = "PELORN_E2E_REQUIRE_DIRECT"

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
    """Skips the calling test (class) when the direct mode cannot run, unless
    REQUIRE_DIRECT_VAR asks for it, where it fails instead."""
    why = direct_mode_unavailable()
    if why is None:
        return
    if os.environ.get(REQUIRE_DIRECT_VAR) == "1":
        raise AssertionError(f"{REQUIRE_DIRECT_VAR}=1 but {why}")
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


def install_test_ca(store: str, ca_file: str, name: str = "pelorn-test-ca") -> None:
    """Adds ca_file to the CA store directory store the way
    update-ca-certificates does: a link NAME.pem to the certificate, the
    hash link HASH.N to NAME.pem, and the certificate appended to the
    bundle."""
    link = f"{name}.pem"
    os.symlink(ca_file, os.path.join(store, link))
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca_file],
                            check=True, capture_output=True, text=True).stdout.strip()
    n = 0
    while os.path.lexists(os.path.join(store, f"{digest}.{n}")):
        n += 1
    os.symlink(link, os.path.join(store, f"{digest}.{n}"))
    bundle = os.path.join(store, SYSTEM_BUNDLE_NAME)
    pem = pathlib.Path(ca_file).read_bytes()
    with open(bundle, "ab") as out:
        out.write(pem if pem.endswith(b"\n") else pem + b"\n")


def hashed_dir(directory: str, *ca_files: str) -> str:
    """A directory holding copies of ca_files and their hash links, as
    openssl rehash makes them (an SSL_CERT_DIR)."""
    os.makedirs(directory, exist_ok=True)
    for i, ca in enumerate(ca_files):
        shutil.copy(ca, os.path.join(directory, f"ca{i}.pem"))
    subprocess.run(["openssl", "rehash", directory], check=True, capture_output=True)
    return directory


# The holder of the namespaces: it brings loopback up, mounts the files
# over their system paths (the mounts are private to its mount namespace)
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

    def run_pelorn(self, env: dict, args=(), timeout: float = 30) -> RunResult:
        """Runs the real binary inside with exactly env (None values
        dropped): no proxy variable and no SSL_CERT_FILE unless env has one."""
        full = {k: v for k, v in env.items() if v is not None}
        start = time.monotonic()
        try:
            proc = subprocess.run(self.command([pelorn_bin(), *args]), env=full,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise AssertionError(f"pelorn did not end within {timeout} s; stdout={e.stdout!r} "
                                 f"stderr={e.stderr!r}") from None
        return RunResult(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start)


class _HandOverProxy(ConnectProxy):
    """A CONNECT proxy that serves each tunnel on the given server itself,
    in the same process, rather than opening a connection to it."""

    def __init__(self, bed: "TestBed", server: FakeServer, sock: socket.socket):
        self.server = server
        super().__init__(bed, server.port, sock)

    def _tunnel(self, client: socket.socket, rest: bytes) -> None:
        if rest:
            raise RuntimeError("bytes after the CONNECT head, before it was answered")
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.server.serve(client, next(self._ids))


# --------------------------------------------------------------------------
# Expected requests, as (host, method, raw path, raw query, body)


def echo4_request() -> tuple:
    return (ECHO4_HOST, "GET", "/", "format=text", b"")


def echo6_request() -> tuple:
    return (ECHO6_HOST, "GET", "/", "format=text", b"")


def zones_request(query_name: str) -> tuple:
    return (API_HOST, "GET", "/v1/zones", f"name={query_name}", b"")


def get_rrset(zone_id: int, query_name: str, rtype: str) -> tuple:
    return (API_HOST, "GET", f"/v1/zones/{zone_id}/rrsets", f"name={query_name}&type={rtype}",
            b"")


def create_rrset(zone_id: int, name: str, rtype: str, ttl: int, value: str) -> tuple:
    body = f'{{"name":"{name}","type":"{rtype}","ttl":{ttl},"records":[{{"value":"{value}"}}]}}'
    return (API_HOST, "POST", f"/v1/zones/{zone_id}/rrsets", "", body.encode())


def set_records(zone_id: int, name: str, rtype: str, value: str) -> tuple:
    return (API_HOST, "POST", f"/v1/zones/{zone_id}/rrsets/{name}/{rtype}/actions/set_records",
            "", f'{{"records":[{{"value":"{value}"}}]}}'.encode())


def change_ttl(zone_id: int, name: str, rtype: str, ttl: int) -> tuple:
    return (API_HOST, "POST", f"/v1/zones/{zone_id}/rrsets/{name}/{rtype}/actions/change_ttl",
            "", f'{{"ttl":{ttl}}}'.encode())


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

    def run_pelorn(self, env: dict, args=(), timeout: float = 30) -> RunResult:
        return self.bed.run_pelorn(env, args, timeout)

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

    def run_pelorn(self, env: dict, args=(), timeout: float = 30) -> RunResult:
        return self.direct.run_pelorn(env, args, timeout)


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


# --------------------------------------------------------------------------
# Long-lived bed for the demo, driven by line commands on stdin


def _serve(argv: list[str]) -> int:
    import argparse
    parser = argparse.ArgumentParser(prog="testbed.py serve")
    parser.add_argument("--dir", required=True, help="where the certificates go")
    parser.add_argument("--token", default=DEFAULT_TOKEN)
    opts = parser.parse_args(argv)
    bed = TestBed(opts.dir).start()
    bed.api.token = opts.token
    seen = 0

    def show() -> list[str]:
        lines = []
        for (zid, name, rtype), rs in sorted(bed.api.rrsets.items()):
            zone = bed.api.zones[zid]["name"]
            full = zone if name == "@" else f"{name}.{zone}"
            ttl = "zone default" if rs["ttl"] is None else rs["ttl"]
            values = " ".join(r["value"] for r in rs["records"])
            lines.append(f"{full:<18} {rtype:<5} ttl={ttl:<6} {values}")
        return lines or ["(no record sets)"]

    print(f"ready proxy={bed.proxy.port} ca={bed.trusted.ca_file}", flush=True)
    for line in sys.stdin:
        words = line.split()
        reply: list[str] = []
        with bed.lock:
            try:
                if not words:
                    pass
                elif words[0] == "echo" and len(words) == 3:
                    bed.ipv4_answer, bed.ipv6_answer = words[1], words[2]
                elif words[0] == "ttl" and len(words) == 4:
                    key = (42, words[1], words[2])
                    bed.api.rrsets[key]["ttl"] = None if words[3] == "null" else int(words[3])
                elif words[0] == "show":
                    reply = show()
                elif words[0] == "requests":
                    reqs = bed._requests[seen:]
                    seen = len(bed._requests)
                    reply = [f"{r.method:<4} https://{r.host}{r.target}"
                             + (f"  {r.body.decode()}" if r.body else "") for r in reqs]
                elif words[0] == "quit":
                    print(".", flush=True)
                    break
                else:
                    reply = [f"error: unknown command {line.strip()!r}"]
            except (KeyError, ValueError) as e:
                reply = [f"error: {e}"]
        print("\n".join(reply + ["."]), flush=True)
    bed.stop()
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        sys.exit(_serve(sys.argv[2:]))
    print("usage: testbed.py serve --dir DIR [--token TOKEN]", file=sys.stderr)
    sys.exit(2)
