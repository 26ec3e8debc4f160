"""HTTP/2, which libcurl takes whenever a server offers it by ALPN (most
public APIs do): here the fake server offers h2 first. Whole runs through
the proxy and directly; status texts, which HTTP/2 carries without a reason
phrase; a GOAWAY between two requests; streams reset or cut before their
answer, where a write must not go out twice."""

# ctest labels: root

import dataclasses
import re
import unittest

from testbed import (API_HOST, ECHO4_HOST, GOAWAY_AT_NEXT, GOAWAY_WITH_ANSWER, Answer, BedTestCase, DirectMode, Request, answer,
                     api_error, change_ttl, create_rrset, echo4_request, echo6_request,
                     get_rrset, require_direct_mode, set_records, zones_request)

IPV4, IPV6 = "203.0.113.7", "2001:db8::7"
API = "https://api.hetzner.cloud/v1"
SET_RECORDS = "/v1/zones/42/rrsets/home/A/actions/set_records"

# A exists with another address and the zone's TTL; AAAA is missing.
FULL_RUN = [echo4_request(), echo6_request(), zones_request("example.com"),
            get_rrset(42, "home", "A"), set_records(42, "home", "A", IPV4),
            change_ttl(42, "home", "A", 300), get_rrset(42, "home", "AAAA"),
            create_rrset(42, "home", "AAAA", 300, IPV6)]
READS = [r for r in FULL_RUN if r[1] == "GET"]

# HTTP/2 error codes (RST_STREAM, GOAWAY).
INTERNAL_ERROR, REFUSED_STREAM = 2, 7


class Http2TestCase(BedTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.bed.http2 = True
        self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])

    def api_conns(self) -> list[int]:
        """The connection of each API request, in order."""
        return [r.conn for r in self.bed.requests() if r.host == API_HOST]

    def fake_answer(self, target: str) -> Answer:
        """What the fake DNS API answers now to a GET of target."""
        req = Request(0, API_HOST, "GET", target, [("Authorization", f"Bearer {self.bed.token}")],
                      b"")
        return self.bed.api.handle(req)


class WholeRunTest(Http2TestCase):
    def test_runs_through_the_proxy_and_direct(self):
        cases = [
            ("update", {}, FULL_RUN),
            ("dry run", {"DRY_RUN": "true"}, READS),
        ]
        for mode in ("through the proxy", "direct"):
            for name, env, requests in cases:
                with self.subTest(mode=mode, case=name):
                    self.bed.reset()
                    self.setUp()
                    if mode == "direct":
                        require_direct_mode()
                        with DirectMode(self.bed) as ns:
                            result = ns.run_pelorn(self.config(**env))
                    else:
                        result = self.run_pelorn(self.config(**env))
                    self.assertRun(result, 0, out=b"", err=b"")
                    self.assertRequests(requests)
                    conns = self.bed.connections_by_host()
                    self.assertEqual(sorted(conns), sorted({r[0] for r in requests}))
                    for host, used in conns.items():
                        self.assertEqual([c.alpn for c in used], ["h2"], host)
                    a = self.bed.api.rrset(42, "home", "A")
                    aaaa = self.bed.api.rrset(42, "home", "AAAA")
                    if env:
                        self.assertEqual((a, aaaa), ({"ttl": None, "values": ["198.51.100.1"]},
                                                     None))
                    else:
                        self.assertEqual((a, aaaa), ({"ttl": 300, "values": [IPV4]},
                                                     {"ttl": 300, "values": [IPV6]}))


class StatusTextTest(Http2TestCase):
    def test_the_standard_phrase_whatever_the_server_meant(self):
        # The fake's own reason phrase cannot travel over HTTP/2.
        cases = [
            ("echo", ECHO4_HOST, None, answer(503, b"busy", reason="Slow Down"), 0,
             b"[WARN] IPv4 lookup failed: unexpected status 503 Service Unavailable: busy\n"),
            ("echo, a code without a phrase", ECHO4_HOST, None, answer(599, b"odd"), 0,
             b"[WARN] IPv4 lookup failed: unexpected status 599: odd\n"),
            ("zone lookup", API_HOST, "/v1/zones",
             api_error(401, "unauthorized", "unable to authenticate", reason="Go Away"), 1,
             b"zone lookup failed: zones query failed with 401 Unauthorized: "
             b'{"error":{"code":"unauthorized","message":"unable to authenticate",'
             b'"details":null}}\n'),
            ("a write", API_HOST, SET_RECORDS,
             api_error(423, "locked", "rrset is locked", reason="Busy"), 1,
             b"updating A record failed: set rrset records failed with 423 Locked: "
             b'{"error":{"code":"locked","message":"rrset is locked","details":null}}\n'),
        ]
        for name, host, path, ans, code, err in cases:
            with self.subTest(name):
                self.bed.reset()
                self.setUp()
                self.bed.override(host, match=path, ans=ans)
                result = self.run_pelorn(self.config())
                self.assertRun(result, code, err=err)


class GoawayTest(Http2TestCase):
    def test_the_run_goes_on_over_a_new_connection(self):
        cases = [
            ("after the zone lookup, before a read", "/v1/zones?name=example.com", 1),
            ("after a read, before a write", "/v1/zones/42/rrsets?name=home&type=A", 2),
        ]
        for name, target, before in cases:
            with self.subTest(name):
                self.bed.reset()
                self.setUp()
                ans = dataclasses.replace(self.fake_answer(target), goaway=GOAWAY_WITH_ANSWER)
                self.bed.override(API_HOST, "GET", lambda r, t=target: r.target == t, ans=ans,
                                  times=1)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 0, out=b"", err=b"")
                self.assertRequests(FULL_RUN)
                conns = self.api_conns()
                first, second = conns[0], conns[before]
                self.assertNotEqual(first, second)
                self.assertEqual(conns, [first] * before + [second] * (len(conns) - before))

    def test_a_goaway_that_crosses_the_next_request(self):
        # The server answers, then the next request arrives on the same
        # connection before the GOAWAY that names the answered stream the
        # last one: the server leaves it unanswered. A read is sent again on
        # a new connection; a write is reported and not sent again.
        cases = [
            ("a read crossed", "/v1/zones?name=example.com", 0, FULL_RUN[:4] + FULL_RUN[3:]),
            ("a write crossed", "/v1/zones/42/rrsets?name=home&type=A", 1, FULL_RUN[:5]),
        ]
        for name, target, code, requests in cases:
            with self.subTest(name):
                self.bed.reset()
                self.setUp()
                ans = dataclasses.replace(self.fake_answer(target), goaway=GOAWAY_AT_NEXT)
                self.bed.override(API_HOST, "GET", lambda r, t=target: r.target == t, ans=ans,
                                  times=1)
                result = self.run_pelorn(self.config())
                self.assertEqual(result.code, code, result)
                self.assertRequests(requests)
                if code:
                    self.assertEqual(result.err, (
                        f"updating A record failed: POST {API}{SET_RECORDS[3:]}: "
                        "Error in the HTTP2 framing layer\n").encode())
                else:
                    self.assertEqual(result.err, b"")
                    conns = self.api_conns()
                    self.assertEqual(len(set(conns)), 2, conns)


class StreamResetTest(Http2TestCase):
    """A write whose stream ended without an answer may or may not have been
    applied: it is reported and not sent again, also where libcurl would
    send it again by itself. A read may be sent again."""

    def test_a_write_goes_out_once(self):
        cases = [
            ("reset with INTERNAL_ERROR", Answer(reset=INTERNAL_ERROR),
             r"HTTP/2 stream \d+ was not closed cleanly: INTERNAL_ERROR \(err 2\)"),
            ("reset with REFUSED_STREAM, which libcurl retries on a new connection",
             Answer(reset=REFUSED_STREAM),
             re.escape("connection lost after the request was sent; not sent again")),
            ("connection closed", Answer(close_before_status=True),
             r"HTTP/2 stream \d+ was not closed cleanly before end of the underlying stream"),
        ]
        for name, ans, why in cases:
            with self.subTest(name):
                self.bed.reset()
                self.setUp()
                self.bed.override(API_HOST, "POST", SET_RECORDS, ans=ans)
                result = self.run_pelorn(self.config())
                self.assertEqual(result.code, 1, result)
                self.assertRegex(result.err.decode(), re.compile(
                    r"\Aupdating A record failed: " + re.escape(f"POST {API}{SET_RECORDS[3:]}: ")
                    + why + r"\n\Z"))
                self.assertRequests(FULL_RUN[:5])
                self.assertLess(result.elapsed, 3.0)

    def test_a_refused_read_is_sent_again(self):
        self.bed.override(API_HOST, "GET", "/v1/zones/42/rrsets", ans=Answer(reset=REFUSED_STREAM),
                          times=1)
        result = self.run_pelorn(self.config())
        self.assertRun(result, 0, out=b"", err=b"")
        self.assertRequests(FULL_RUN[:4] + FULL_RUN[3:])


if __name__ == "__main__":
    unittest.main()
