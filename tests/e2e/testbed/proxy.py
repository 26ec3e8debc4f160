"""The CONNECT proxy the program is pointed at through HTTPS_PROXY."""

from __future__ import annotations

import selectors
import socket
from typing import TYPE_CHECKING, Optional

from .server import FakeServer, _Listener

if TYPE_CHECKING:
    from .bed import TestBed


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
        host = parts[1].rpartition(":")[0]
        with self.bed.lock:
            self.bed.tunnels.append(parts[1])
            stop = self.bed._stop_waits
            plan = self.bed.connect_plan(host)
        if plan.delayed and stop.wait(plan.delay):
            return
        if plan.silent:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            stop.wait()
            return
        if refuse or plan.refuse:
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
