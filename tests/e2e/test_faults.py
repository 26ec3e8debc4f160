"""Peers that fail: for each kind of failure at each stage of a run, the line
that reports it, the exit status, that the run ends quickly, and that nothing
is asked after the failing request. Also: a write is never sent twice, and
answers that no operation reads are drained so the connection is reused."""

import re
import time
import unittest
from dataclasses import dataclass
from typing import Callable, Optional

from testbed import (API_HOST, ECHO4_HOST, ECHO6_HOST, Answer, BedTestCase, TestBed, answer,
                     change_ttl, create_rrset, echo4_request, echo6_request,
                     get_rrset, run_pelorn, set_records, zones_request)

IPV4, IPV6 = "203.0.113.7", "2001:db8::7"
API = "https://api.hetzner.cloud/v1"

# Every case starts from the same state: A exists with an old address and the
# zone's TTL (3600, configured 300), so it gets set records and change TTL;
# AAAA is missing and gets created. A clean run makes exactly these requests.
FULL_RUN = [echo4_request(), echo6_request(), zones_request("example.com"),
            get_rrset(42, "home", "A"), set_records(42, "home", "A", IPV4),
            change_ttl(42, "home", "A", 300), get_rrset(42, "home", "AAAA"),
            create_rrset(42, "home", "AAAA", 300, IPV6)]
A_REQUESTS = FULL_RUN[3:6]
AAAA_REQUESTS = FULL_RUN[6:8]


@dataclass(frozen=True)
class Stage:
    name: str
    host: str
    method: str
    path: str
    index: int          # the failing request's place in FULL_RUN
    label: str          # how the HTTP client names the request in its errors
    line: str           # the start of the line that reports the failure
    words: str = ""     # the operation's words in its status error; none for an echo

    @property
    def is_echo(self) -> bool:
        return self.host != API_HOST

    def status_error(self, status_text: str, body: bytes) -> str:
        """The operation's error for an answer with an unexpected status: an
        echo quotes the body as read, an API operation quotes it trimmed;
        both escaped."""
        if self.is_echo:
            return f"unexpected status {status_text}: {escaped(body)}"
        return f"{self.words} failed with {status_text}: {escaped(body.strip())}"

    def matches(self, req) -> bool:
        return req.method == self.method and req.path == self.path


STAGES = {s.name: s for s in [
    Stage("IPv4 echo", ECHO4_HOST, "GET", "/", 0, "GET https://api.ipify.org?format=text",
          "[WARN] IPv4 lookup failed: "),
    Stage("IPv6 echo", ECHO6_HOST, "GET", "/", 1, "GET https://api6.ipify.org?format=text",
          "[WARN] IPv6 lookup failed: "),
    Stage("zone lookup", API_HOST, "GET", "/v1/zones", 2,
          f"GET {API}/zones?name=example.com", "zone lookup failed: ", "zones query"),
    Stage("rrset read", API_HOST, "GET", "/v1/zones/42/rrsets", 3,
          f"GET {API}/zones/42/rrsets?name=home&type=A", "updating A record failed: ",
          "rrset lookup"),
    Stage("set records", API_HOST, "POST", "/v1/zones/42/rrsets/home/A/actions/set_records", 4,
          f"POST {API}/zones/42/rrsets/home/A/actions/set_records",
          "updating A record failed: ", "set rrset records"),
    Stage("change TTL", API_HOST, "POST", "/v1/zones/42/rrsets/home/A/actions/change_ttl", 5,
          f"POST {API}/zones/42/rrsets/home/A/actions/change_ttl",
          "updating A record failed: ", "change rrset ttl"),
    Stage("create", API_HOST, "POST", "/v1/zones/42/rrsets", 7, f"POST {API}/zones/42/rrsets",
          "updating AAAA record failed: ", "create rrset"),
]}
ALL = tuple(STAGES)
FIRST_ON_A_CONNECTION = ("IPv4 echo", "IPv6 echo", "zone lookup")


def escaped(body: bytes) -> str:
    """A peer's ASCII text as a message shows it: control bytes escaped."""
    named = {7: "\\a", 8: "\\b", 9: "\\t", 10: "\\n", 11: "\\v", 12: "\\f", 13: "\\r"}
    return "".join(named.get(b) or (f"\\x{b:02x}" if b < 0x20 or b == 0x7F else chr(b))
                   for b in body)


def html_page(title: str) -> bytes:
    return (f"<html>\r\n<head><title>{title}</title></head>\r\n<body>\r\n"
            f"<center><h1>{title}</h1></center>\r\n<hr><center>nginx</center>\r\n"
            "</body>\r\n</html>\r\n").encode()


PAGE_500 = html_page("500 Internal Server Error")
PAGE_503 = html_page("503 Service Temporarily Unavailable")
RATE_LIMITED = (b'{"error":{"code":"rate_limit_exceeded","message":"limit of 3600 requests '
                b'per hour reached","details":null}}')
# A program that waited for Retry-After would overrun the run deadline.
RATE_HEADERS = [("RateLimit-Limit", "3600"), ("RateLimit-Remaining", "0"),
                ("RateLimit-Reset", str(int(time.time()) + 60)), ("Retry-After", "60")]
GARBAGE = b"HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nok"
ZONES_BODY = b'{"zones":[{"id":42,"name":"example.com","ttl":3600}],"meta":{}}'
RRSETS_BODY = (b'{"rrsets":[{"id":"home/A","name":"home","type":"A","ttl":null,'
               b'"records":[{"value":"198.51.100.1"}]}]}')
GOOD_BODY = {"IPv4 echo": f"{IPV4}\n".encode(), "IPv6 echo": f"{IPV6}\n".encode(),
             "zone lookup": ZONES_BODY, "rrset read": RRSETS_BODY}
ANY = ".+"   # libcurl's own text


def cut_mid_body(s: Stage) -> Answer:
    # A write's success status alone means done, so a write gets an error page.
    if s.name in GOOD_BODY:
        return answer(200, GOOD_BODY[s.name], close_after=4)
    return answer(500, PAGE_500, close_after=20)


# An error page longer than what is shown of it, and the bytes shown: the
# limit of an echo's error answer, or of the API's.
LONG_PAGE = b"<p>" + b"busy " * 1000 + b"</p>"


def shown_limit(s: Stage) -> int:
    return 512 if s.is_echo else 2048


def cut_at_the_limit(s: Stage) -> Answer:
    return answer(500, LONG_PAGE, close_after=shown_limit(s))


def cut_at_the_limit_error(s: Stage) -> str:
    # What was read is all that is shown: the end after it is no concern.
    return re.escape(s.status_error("500 Internal Server Error", LONG_PAGE[:shown_limit(s)]))


def cut_mid_body_error(s: Stage) -> str:
    # The same words from every HTTP stack: the declared length was not met.
    if s.name in GOOD_BODY:
        return re.escape(f"{s.label}: reading response body: connection closed after 4 of "
                         f"{len(GOOD_BODY[s.name])} body bytes")
    return re.escape(f"{s.words} failed with 500 Internal Server Error: unable to read error "
                     f"body: {s.label}: reading response body: connection closed after 20 of "
                     f"{len(PAGE_500)} body bytes")


def refuse_connect_after_echoes(bed: TestBed, _s: Stage) -> None:
    # Requests are strictly sequential: once the IPv6 echo has been asked,
    # the next tunnel is the API host's, and the proxy refuses it.
    def refuse_from_now_on(_req) -> bool:
        bed.refuse_connect = True
        return False
    bed.override(ECHO6_HOST, match=refuse_from_now_on)


@dataclass(frozen=True)
class Kind:
    name: str
    stages: tuple
    answer: Optional[Callable[[Stage], Answer]]   # the failing request's answer
    error: Callable[[Stage], str]                 # regex of the operation's error
    setup: Optional[Callable[[TestBed, Stage], None]] = None
    arrives: bool = True            # the failing request reaches the server at all


KINDS = [
    Kind("closed before the status line", FIRST_ON_A_CONNECTION + ("rrset read",),
         lambda s: Answer(close_before_status=True),
         lambda s: re.escape(s.label + ": ") + ANY),
    Kind("cut mid-body", ALL, cut_mid_body, cut_mid_body_error),
    Kind("closed right after the shown part of an error page", ALL, cut_at_the_limit,
         cut_at_the_limit_error),
    Kind("garbage status line", ALL, lambda s: Answer(raw=GARBAGE),
         lambda s: re.escape(s.label + ": the server sent an invalid response")),
    Kind("500 with an HTML page", ALL,
         lambda s: answer(500, PAGE_500, headers=[("Content-Type", "text/html")]),
         lambda s: re.escape(s.status_error("500 Internal Server Error", PAGE_500))),
    Kind("503 with an HTML page and its own reason phrase", ALL,
         lambda s: answer(503, PAGE_503, reason="Service Temporarily Unavailable",
                          headers=[("Content-Type", "text/html")]),
         lambda s: re.escape(s.status_error("503 Service Temporarily Unavailable", PAGE_503))),
    Kind("429 with rate-limit headers", ALL,
         lambda s: answer(429, RATE_LIMITED, headers=RATE_HEADERS),
         lambda s: re.escape(s.status_error("429 Too Many Requests", RATE_LIMITED))),
    Kind("certificate from another CA", FIRST_ON_A_CONNECTION, None,
         lambda s: re.escape(s.label + ": ") + ".*certificate.*",
         setup=lambda bed, s: bed.untrusted_hosts.add(s.host), arrives=False),
    Kind("proxy refuses the CONNECT", ("zone lookup",), None,
         lambda s: re.escape(s.label + ": ") + ".*403.*",
         setup=refuse_connect_after_echoes, arrives=False),
]


def expected_requests(s: Stage, arrives: bool) -> list:
    """A failed echo costs its family's record sets; any other failure ends
    the run at the failing request."""
    if s.name == "IPv4 echo":
        wanted = FULL_RUN[:3] + AAAA_REQUESTS
    elif s.name == "IPv6 echo":
        wanted = FULL_RUN[:3] + A_REQUESTS
    else:
        wanted = FULL_RUN[:s.index + 1]
    if not arrives:
        wanted = [r for r in wanted if r != FULL_RUN[s.index]]
    return wanted


class FaultMatrixTest(BedTestCase):
    def start_state(self) -> None:
        self.bed.reset()
        self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])

    def test_each_failure_at_each_stage(self):
        for kind in KINDS:
            for stage_name in kind.stages:
                s = STAGES[stage_name]
                with self.subTest(kind=kind.name, stage=s.name):
                    self.start_state()
                    if kind.setup:
                        kind.setup(self.bed, s)
                    if kind.answer:
                        self.bed.override(s.host, s.method, s.matches, ans=kind.answer(s))
                    result = self.run_pelorn(self.config(), timeout=30)
                    msg = f"stdout={result.out!r}\nstderr={result.err!r}"

                    self.assertLess(result.elapsed, 11.0, msg)
                    want_err = re.escape(s.line) + kind.error(s) + "\n"
                    self.assertRegex(result.err.decode(), re.compile(
                        rf"\A{want_err}\Z", re.DOTALL), msg)
                    self.assertEqual(result.out, b"", msg)
                    # A failed echo is a warning: the other family goes on.
                    self.assertEqual(result.code, 0 if s.is_echo else 1, msg)
                    self.assertFetched(s, expected_requests(s, kind.arrives))

    def assertFetched(self, s: Stage, wanted: list) -> None:
        requests = self.bed.requests()
        got = [r.key() for r in requests]
        failing = FULL_RUN[s.index]
        # A read that found its kept connection closed may be sent once more
        # on a fresh one; a write never is (see WriteNeverRepeatedTest).
        if s.method == "GET" and got == wanted + [failing]:
            self.assertNotEqual(requests[-1].conn, requests[-2].conn)
            got = got[:-1]
        self.assertEqual(got, wanted, "requests received by the fake peers")

    def test_proxy_not_listening(self):
        # Nothing listens on the proxy port: the first request, and every one
        # after it, fails to connect.
        result = run_pelorn(self.config(), timeout=30)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.out, b"")
        self.assertLess(result.elapsed, 11.0)
        self.assertRegex(result.err.decode(), re.compile(
            r"\A\[WARN\] IPv4 lookup failed: GET https://api\.ipify\.org\?format=text: .+\n"
            r"\[WARN\] IPv6 lookup failed: GET https://api6\.ipify\.org\?format=text: .+\n"
            r"unable to determine public IPv4 or IPv6 address\n\Z"), result)
        self.assertRequests([])
        self.assertEqual(self.bed.tunnels, [])


class WriteNeverRepeatedTest(BedTestCase):
    """A write that went out on a kept connection which the server then
    closed without answering may or may not have been applied: it is
    reported, never sent again."""

    def test_write_on_a_kept_connection_closed_without_an_answer(self):
        a_read = get_rrset(42, "home", "A")
        cases = [
            ("create", False, f"POST {API}/zones/42/rrsets",
             [a_read, create_rrset(42, "home", "A", 300, IPV4)]),
            ("set records", True, f"POST {API}/zones/42/rrsets/home/A/actions/set_records",
             [a_read, set_records(42, "home", "A", IPV4)]),
            ("change TTL", True, f"POST {API}/zones/42/rrsets/home/A/actions/change_ttl",
             [a_read, set_records(42, "home", "A", IPV4), change_ttl(42, "home", "A", 300)]),
        ]
        for name, a_exists, label, records in cases:
            with self.subTest(name):
                self.bed.reset()
                if a_exists:
                    self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])
                write = records[-1]
                self.bed.override(API_HOST, "POST",
                                  lambda r, w=write: r.key() == w,
                                  ans=Answer(close_before_status=True))
                result = self.run_pelorn(self.config())

                self.assertEqual(result.code, 1, result)
                self.assertLess(result.elapsed, 11.0)
                self.assertRegex(result.err.decode(), re.compile(
                    r"\Aupdating A record failed: " + re.escape(label) +
                    re.escape(": connection lost after the request was sent; not sent again") +
                    r"\n\Z"), result)
                self.assertRequests(FULL_RUN[:3] + records)
                api = [r for r in self.bed.requests() if r.host == API_HOST]
                # The write went out on the connection the zone lookup opened.
                self.assertEqual({r.conn for r in api}, {api[0].conn})


class ReadSentAgainTest(BedTestCase):
    """A read whose kept connection the server closed before any answer
    goes out once more, on a new connection, and only once."""

    def test_a_read_goes_out_once_more_on_a_new_connection(self):
        a_read = get_rrset(42, "home", "A")
        label = f"GET {API}/zones/42/rrsets?name=home&type=A"
        cases = [
            ("closed once", 1, 0, b"", FULL_RUN[:4] + FULL_RUN[3:]),
            ("closed on the new connection too", 2, 1,
             f"updating A record failed: {label}: Empty reply from server\n".encode(),
             FULL_RUN[:4] + [a_read]),
        ]
        for name, times, code, err, requests in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])
                self.bed.override(API_HOST, "GET", lambda r: r.key() == a_read, times=times,
                                  ans=Answer(close_before_status=True))
                result = self.run_pelorn(self.config())
                self.assertRun(result, code, out=b"", err=err)
                self.assertRequests(requests)
                reads = [r.conn for r in self.bed.requests() if r.key() == a_read]
                zones = [r.conn for r in self.bed.requests() if r.host == API_HOST][0]
                self.assertEqual(reads[0], zones)
                self.assertNotEqual(reads[1], reads[0])


class DrainTest(BedTestCase):
    """A write's answer is not interpreted beyond its status, but read to the
    end so that the next request can use the same connection."""

    def test_uninterpreted_answers_keep_the_connection(self):
        padding = "x" * 48_000
        cases = [
            ("the fake's own answers", None, True),
            ("long answers, still drained", padding, True),
            ("an answer too long to drain", "x" * 200_000, False),
        ]
        for name, pad, same_connection in cases:
            with self.subTest(name):
                self.bed.reset()
                # A is created, then AAAA gets set records and change TTL:
                # every kind of write has a request after it.
                self.bed.api.add_rrset(42, "home", "AAAA", ["2001:db8::1"])
                if pad is not None:
                    for path in ("/v1/zones/42/rrsets",
                                 "/v1/zones/42/rrsets/home/AAAA/actions/set_records",
                                 "/v1/zones/42/rrsets/home/AAAA/actions/change_ttl"):
                        self.bed.override(API_HOST, "POST", lambda r, p=path: r.path == p,
                                          ans=answer(201, {"action": {"id": 1}, "pad": pad}))
                result = self.run_pelorn(self.config())

                self.assertRun(result, 0, out=b"", err=b"")
                self.assertRequests([
                    echo4_request(), echo6_request(), zones_request("example.com"),
                    get_rrset(42, "home", "A"), create_rrset(42, "home", "A", 300, IPV4),
                    get_rrset(42, "home", "AAAA"), set_records(42, "home", "AAAA", IPV6),
                    change_ttl(42, "home", "AAAA", 300)])
                api = [r for r in self.bed.requests() if r.host == API_HOST]
                if same_connection:
                    self.assertEqual([r.conn for r in api], [api[0].conn] * len(api))
                    self.assertEqual(self.bed.tunnels, [f"{ECHO4_HOST}:443", f"{ECHO6_HOST}:443",
                                                        f"{API_HOST}:443"])


class AnswerHeadTest(BedTestCase):
    """A head the client cannot use: two Content-Length values that differ
    leave the body's end unknown; header lines beyond what the client takes
    are a fault of the answer, not of the machine's memory."""

    def test_unusable_heads(self):
        invalid_length = "the server sent an invalid response: two different Content-Length values"
        too_large = "the response headers are too large"
        cases = [
            ("two differing Content-Length fields",
             [("Content-Length", "{n}"), ("Content-Length", "{m}")], invalid_length),
            ("a list of differing values", [("Content-Length", "{n}, {m}")], invalid_length),
            ("a line of 70 KB", [("X-Padding", "a" * 70_000)], too_large),
            ("a line of 110 KB", [("X-Padding", "a" * 110_000)], too_large),
            ("50 lines of 2 KB", [(f"X-Padding-{i}", "a" * 2_000) for i in range(50)],
             too_large),
        ]
        for name, fields, why in cases:
            for s in (STAGES["IPv4 echo"], STAGES["zone lookup"]):
                with self.subTest(name, stage=s.name):
                    self.bed.reset()
                    body = GOOD_BODY[s.name]
                    headers = [(k, v.format(n=len(body), m=len(body) + 1)) for k, v in fields]
                    self.bed.override(s.host, s.method, s.matches,
                                      ans=answer(200, body, headers=headers))
                    result = self.run_pelorn(self.config())
                    self.assertRun(result, 0 if s.is_echo else 1,
                                   err=f"{s.line}{s.label}: {why}\n".encode())

    def test_usable_heads(self):
        # One length, also written twice or as a list of the same value, and
        # a head of some 60 KB, are taken.
        cases = [
            ("the same length twice", [("Content-Length", "{n}"), ("Content-Length", "{n}")]),
            ("a list of the same length", [("Content-Length", "{n}, {n}")]),
            ("a head of 60 KB", [(f"X-Padding-{i}", "a" * 2_000) for i in range(30)]),
        ]
        for name, fields in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])
                for s in (STAGES["IPv4 echo"], STAGES["zone lookup"]):
                    body = GOOD_BODY[s.name]
                    headers = [(k, v.format(n=len(body))) for k, v in fields]
                    self.bed.override(s.host, s.method, s.matches,
                                      ans=answer(200, body, headers=headers))
                result = self.run_pelorn(self.config())
                self.assertRun(result, 0, out=b"", err=b"")
                self.assertRequests(FULL_RUN)

    def test_only_the_final_status_line_counts(self):
        # An interim response before it, or a line among its fields that
        # looks like a status line, changes nothing.
        body = GOOD_BODY["IPv4 echo"]
        final = b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body)
        cases = [
            ("an interim response first", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + final),
            ("a field that starts like a status line",
             b"HTTP/1.1 200 OK\r\nHTTP/1.1 500 Oops: starts like a status line\r\n" + final),
        ]
        s = STAGES["IPv4 echo"]
        for name, raw in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])
                self.bed.override(s.host, s.method, s.matches, ans=Answer(raw=raw))
                result = self.run_pelorn(self.config())
                self.assertRun(result, 0, out=b"", err=b"")
                self.assertRequests(FULL_RUN)

if __name__ == "__main__":
    unittest.main()
