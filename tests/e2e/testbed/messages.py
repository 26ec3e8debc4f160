"""Requests as the fake peers received them, and the answers a test scripts."""

from __future__ import annotations

import dataclasses
import json
from typing import Callable, Optional, Union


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
        """What the sequence assertions compare: the request, and the header
        fields the program chooses (see fields)."""
        return (self.host, self.method, self.path, self.query, self.body,
                (tuple(self.header_values("User-Agent")), tuple(self.header_values("Content-Type")),
                 bool(self.header_values("Authorization"))))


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
