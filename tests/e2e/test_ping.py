"""The ping after a run: one POST of the run's lines to PING_URL after a run
that succeeded, to PING_FAIL_URL after one that failed past its
configuration; bounded in time, and never showing the URL's key."""

import unittest

from testbed import (API_HOST, ECHO6_HOST, PING_HOST, BedTestCase, Answer, api_error,
                     create_rrset, echo4_request, echo6_request, fields, get_rrset,
                     library_words, zones_request)

KEY = "5b3e0f7a-91c4-4d2e-b8aa-0c6f1e2d9a37"
PING_URL = f"https://{PING_HOST}/{KEY}"
PING_FAIL_URL = f"https://{PING_HOST}/{KEY}/fail"
PINGS = dict(PING_URL=PING_URL, PING_FAIL_URL=PING_FAIL_URL)
SHOWN = f"POST https://{PING_HOST}"

START = ('[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", '
         'ttl=300)\n')
INFO_RUN = (
    START
    + "[INFO] Using zone example.com (id=42)\n"
    "[INFO] Creating RRSet home.example.com type A with value 203.0.113.7 (ttl=300)\n"
    "[INFO] A record for home.example.com set to 203.0.113.7\n"
    "[INFO] Creating RRSet home.example.com type AAAA with value 2001:db8::7 (ttl=300)\n"
    "[INFO] AAAA record for home.example.com set to 2001:db8::7\n").encode()
FIRST_RUN = [echo4_request(), echo6_request(), zones_request("example.com"),
             get_rrset(42, "home", "A"), create_rrset(42, "home", "A", 300, "203.0.113.7"),
             get_rrset(42, "home", "AAAA"),
             create_rrset(42, "home", "AAAA", 300, "2001:db8::7")]


def ping(path: str, body: bytes, query: str = "") -> tuple:
    return (PING_HOST, "POST", path, query, body,
            fields("text/plain; charset=utf-8", credential=False))


class PingTest(BedTestCase):
    def pings(self):
        return [r for r in self.bed.requests() if r.host == PING_HOST]

    def assertKeyNowhere(self, result):
        for stream in (result.out, result.err):
            self.assertNotIn(KEY[:8].encode(), stream)
        for head in self.bed.proxy_heads:
            self.assertNotIn(KEY[:8].encode(), head)

    def test_a_run_that_succeeds_pings_once_after_its_last_request(self):
        result = self.run_pelorn(self.config(LOG_LEVEL="info", **PINGS))
        self.assertRun(result, 0, out=INFO_RUN, err=b"")
        self.assertRequests([*FIRST_RUN, ping(f"/{KEY}", INFO_RUN)])
        sent = self.pings()[0]
        self.assertEqual(sent.header_values("Content-Type"), ["text/plain; charset=utf-8"])
        self.assertEqual(sent.header_values("Authorization"), [])
        self.assertIn(f"{PING_HOST}:443", self.bed.tunnels)

    def test_the_body_holds_both_streams_in_order_and_the_fatal_line(self):
        self.bed.override(ECHO6_HOST, status=503, body=b"busy")
        self.bed.override(API_HOST, "POST", ans=api_error(500, "server_error", "boom"))
        result = self.run_pelorn(self.config(LOG_LEVEL="info", **PINGS))
        warn = ("[WARN] IPv6 lookup failed: unexpected status 503 Service Unavailable: busy\n")
        fatal = ("updating A record failed: create rrset failed with "
                 '500 Internal Server Error: {"error":{"code":"server_error","message":"boom",'
                 '"details":null}}\n')
        out = (START + "[INFO] Using zone example.com (id=42)\n"
               "[INFO] Creating RRSet home.example.com type A with value 203.0.113.7 "
               "(ttl=300)\n")
        self.assertRun(result, 1, out=out.encode(), err=(warn + fatal).encode())
        self.assertRequests([echo4_request(), echo6_request(), zones_request("example.com"),
                             get_rrset(42, "home", "A"),
                             create_rrset(42, "home", "A", 300, "203.0.113.7"),
                             ping(f"/{KEY}/fail", (START + warn + out[len(START):]
                                                   + fatal).encode())])

    def test_pings_only_what_is_set_and_never_on_a_dry_run(self):
        cases = [
            ("success, only the failure URL set", dict(PING_FAIL_URL=PING_FAIL_URL), False, []),
            ("failure, only the success URL set", dict(PING_URL=PING_URL), True, []),
            ("dry run", dict(DRY_RUN="true", **PINGS), False, []),
            ("failing dry run", dict(DRY_RUN="on", **PINGS), True, []),
            ("failure, at the default level", PINGS, True,
             [ping(f"/{KEY}/fail", b"zone lookup failed: zone \"example.com\" not found\n")]),
            ("a push monitor's URL with a port and a query",
             dict(PING_URL=f"https://{PING_HOST}:443/api/push/{KEY}?status=up&msg=OK"), False,
             [ping(f"/api/push/{KEY}", b"", "status=up&msg=OK")]),
        ]
        for name, changes, fails, want in cases:
            with self.subTest(name):
                self.bed.reset()
                if fails:
                    self.bed.api.zones.clear()
                result = self.run_pelorn(self.config(**changes))
                self.assertEqual(result.code, 1 if fails else 0, result)
                self.assertEqual([r.key() for r in self.pings()], want)
                self.assertKeyNowhere(result)

    def test_a_ping_that_fails_warns_and_keeps_the_runs_status(self):
        echoed = Answer(status=404, reason=f"no check {KEY}")
        cases = [
            ("not found", Answer(status=404), 0,
             f"[WARN] ping failed: https://{PING_HOST} answered 404 Not Found"),
            ("a phrase that echoes the key", echoed, 0,
             f"[WARN] ping failed: https://{PING_HOST} answered 404 no check [ping key]"),
            ("connection closed", Answer(close_before_status=True), 0,
             library_words(f"[WARN] ping failed: {SHOWN}: ")),
            ("failing run, server error", Answer(status=500), 1,
             f"[WARN] ping failed: https://{PING_HOST} answered 500 Internal Server Error"),
        ]
        for name, ans, code, line in cases:
            with self.subTest(name):
                self.bed.reset()
                if code:
                    self.bed.api.zones.clear()
                self.bed.override(PING_HOST, ans=ans)
                result = self.run_pelorn(self.config(**PINGS))
                fatal = ['zone lookup failed: zone "example.com" not found'] if code else []
                self.assertRun(result, code, out=b"", err=[*fatal, line])
                self.assertEqual(len(self.pings()), 1)
                self.assertKeyNowhere(result)

    def test_a_ping_that_never_answers_ends_within_its_limit(self):
        for name, fails in (("after success", False), ("after failure", True)):
            with self.subTest(name):
                self.bed.reset()
                if fails:
                    self.bed.api.zones.clear()
                self.bed.override(PING_HOST, delay=30)
                result = self.run_pelorn(self.config(**PINGS))
                fatal = ['zone lookup failed: zone "example.com" not found'] if fails else []
                self.assertRun(result, 1 if fails else 0, out=b"", err=[
                    *fatal, f"[WARN] ping failed: {SHOWN}: timed out after 4000 ms"])
                self.assertGreater(result.elapsed, 3.9)
                self.assertLess(result.elapsed, 8.0)
                self.assertKeyNowhere(result)

    def test_a_tunnel_that_never_opens_names_the_host_only(self):
        self.bed.connect_delays[PING_HOST] = None
        result = self.run_pelorn(self.config(**PINGS))
        self.assertRun(result, 0, out=b"", err=[library_words(f"[WARN] ping failed: {SHOWN}: ")])
        self.assertLess(result.elapsed, 8.0)
        self.assertKeyNowhere(result)


if __name__ == "__main__":
    unittest.main()
