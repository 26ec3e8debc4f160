"""The one HTTPS server behind every host name, over HTTP/1.1 and HTTP/2,
and the listener it and the proxy are built on."""

from __future__ import annotations

import http
import itertools
import socket
import ssl
import threading
import time
import traceback
from typing import TYPE_CHECKING, Optional

from .messages import GOAWAY_AT_NEXT, GOAWAY_WITH_ANSWER, Answer, Connection, Request
from .names import API_HOST
from .pki import CertSet

if TYPE_CHECKING:
    from .bed import TestBed


_QUIET = (OSError, ssl.SSLError, EOFError, ValueError)


def _listen() -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    return sock


def close_listener(sock: socket.socket, accepting: threading.Thread) -> None:
    """Stops the thread accepting on sock, then closes sock. A plain close
    leaves that thread blocked, or about to call accept again, on a
    descriptor number that the next socket made in this process then gets:
    it took connections meant for a later bed, answered them with its own
    bed's state and recorded them there (a request missing from a test's
    record, now and then under load). Shutting the socket down ends a
    waiting accept; the thread is waited for before the number is given
    back."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    if accepting is not threading.current_thread():
        accepting.join(5)
    try:
        sock.close()
    except OSError:
        pass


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
        self._accepting = threading.Thread(target=self._accept_loop, daemon=True)
        self._accepting.start()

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
        close_listener(self.sock, self._accepting)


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
