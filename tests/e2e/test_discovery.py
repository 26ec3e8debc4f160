"""Address discovery: what the echoes are asked and how their answers count."""

import unittest

from testbed import (API_HOST, ECHO4_HOST, ECHO6_HOST, Answer, BedTestCase, answer,
                     create_rrset, echo4_request, echo6_request, get_rrset, library_words,
                     pelorn_version, zones_request)

GIVE_UP = b"unable to determine public IPv4 or IPv6 address\n"
START = '[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", ttl=300)'
ECHO4_FAILED = "[WARN] IPv4 lookup failed: GET https://api.ipify.org?format=text: "
ECHO6_FAILED = "[WARN] IPv6 lookup failed: GET https://api6.ipify.org?format=text: "
ZONE = "[INFO] Using zone example.com (id=42)"


def created(rtype: str, address: str) -> list[str]:
    """The lines of a record set created at info level."""
    return [f"[INFO] Creating RRSet home.example.com type {rtype} with value {address} (ttl=300)",
            f"[INFO] {rtype} record for home.example.com set to {address}"]


CREATED_AAAA = created("AAAA", "2001:db8::7")


class EchoAnswerTest(BedTestCase):
    def run_with_ipv4_answer(self, ans: Answer):
        self.bed.override(ECHO4_HOST, ans=ans)
        return self.run_pelorn(self.config(LOG_LEVEL="debug"))

    def test_accepted_answers(self):
        padded = b"203.0.113.7" + b" " * 117
        cases = [
            ("trailing newline", b"203.0.113.7\n", "203.0.113.7"),
            ("white space around", b" \t203.0.113.7\r\n ", "203.0.113.7"),
            ("only the first 128 bytes count", padded + b"trailing junk", "203.0.113.7"),
        ]
        for name, body, address in cases:
            with self.subTest(name):
                self.bed.reset()
                result = self.run_with_ipv4_answer(answer(200, body))
                self.assertRun(result, 0, err=b"", out=[
                    START, f"[DEBUG] Detected IPv4 {address}", "[DEBUG] Detected IPv6 2001:db8::7",
                    ZONE, *created("A", address), *CREATED_AAAA])
                self.assertIn(create_rrset(42, "home", "A", 300, address),
                              [r.key() for r in self.bed.requests()])

    def test_rejected_answers_warn_and_the_run_goes_on(self):
        cases = [
            ("white space only", answer(200, b"  \r\n\t\n "), "empty response"),
            ("empty", answer(200, b""), "empty response"),
            ("port", answer(200, b"203.0.113.7:80"),
             'invalid IP response: "203.0.113.7:80"'),
            ("leading zero", answer(200, b"203.0.113.07"),
             'invalid IP response: "203.0.113.07"'),
            ("brackets", answer(200, b"[2001:db8::7]"),
             'invalid IP response: "[2001:db8::7]"'),
            ("prefix length", answer(200, b"203.0.113.0/24"),
             'invalid IP response: "203.0.113.0/24"'),
            ("surrounding text", answer(200, b"ip=203.0.113.7"),
             'invalid IP response: "ip=203.0.113.7"'),
            ("cut at 128 bytes", answer(200, b"x" * 200), f'invalid IP response: "{"x" * 128}"'),
            ("404 body cut at 512 bytes", answer(404, b"n" * 512 + b"after the limit"),
             "unexpected status 404 Not Found: " + "n" * 512),
            ("reason phrase and body verbatim", answer(503, b"busy ", reason="Slow Down"),
             "unexpected status 503 Slow Down: busy "),
        ]
        for name, ans, message in cases:
            with self.subTest(name):
                self.bed.reset()
                result = self.run_with_ipv4_answer(ans)
                self.assertRun(result, 0, out=[START, "[DEBUG] Detected IPv6 2001:db8::7", ZONE,
                                                 *CREATED_AAAA],
                               err=f"[WARN] IPv4 lookup failed: {message}\n".encode())
                self.assertRequests([
                    echo4_request(), echo6_request(), zones_request("example.com"),
                    get_rrset(42, "home", "AAAA"),
                    create_rrset(42, "home", "AAAA", 300, "2001:db8::7")])

    def test_transport_failures_warn_and_the_run_goes_on(self):
        cases = [
            ("closed before the status line", Answer(close_before_status=True),
             library_words(ECHO4_FAILED)),
            ("closed mid-body", answer(200, b"203.0.113.7", close_after=4),
             ECHO4_FAILED + "reading response body: connection closed after 4 of 11 body bytes"),
            ("garbage status line", Answer(raw=b"HTTP/1.1 2OO OK\r\n\r\n203.0.113.7"),
             ECHO4_FAILED + "the server sent an invalid response"),
            ("not HTTP at all", Answer(raw=b"hello\r\n\r\n"),
             ECHO4_FAILED + "the server sent an invalid response"),
        ]
        for name, ans, warning in cases:
            with self.subTest(name):
                self.bed.reset()
                result = self.run_with_ipv4_answer(ans)
                self.assertRun(result, 0, out=[START, "[DEBUG] Detected IPv6 2001:db8::7", ZONE,
                                                 *CREATED_AAAA],
                               err=[warning])
                self.assertIsNone(self.bed.api.rrset(42, "home", "A"))
                self.assertEqual(self.bed.api.rrset(42, "home", "AAAA"),
                                 {"ttl": 300, "values": ["2001:db8::7"]})

    def test_ipv6_kept_as_written(self):
        self.bed.ipv6_answer = "2001:DB8:0:0::AbC\n"
        result = self.run_pelorn(self.config(LOG_LEVEL="debug"))
        self.assertRun(result, 0, err=b"", out=[
            START, "[DEBUG] Detected IPv4 203.0.113.7", "[DEBUG] Detected IPv6 2001:DB8:0:0::AbC",
            ZONE, *created("A", "203.0.113.7"), *created("AAAA", "2001:DB8:0:0::AbC")])
        self.assertEqual(self.bed.api.rrset(42, "home", "AAAA"),
                         {"ttl": 300, "values": ["2001:DB8:0:0::AbC"]})

    def test_both_failing_ends_the_run(self):
        self.bed.override(ECHO4_HOST, status=500, body=b"oops")
        self.bed.override(ECHO6_HOST, status=200, body=b"not an address")
        result = self.run_pelorn(self.config(LOG_LEVEL="info"))
        self.assertRun(result, 1, err=(
            b"[WARN] IPv4 lookup failed: unexpected status 500 Internal Server Error: oops\n"
            b'[WARN] IPv6 lookup failed: invalid IP response: "not an address"\n' + GIVE_UP))
        self.assertRequests([echo4_request(), echo6_request()])


class EchoRequestTest(BedTestCase):
    def test_each_echo_gets_one_plain_get(self):
        result = self.run_pelorn(self.config(LOG_LEVEL="debug"))
        self.assertRun(result, 0, err=b"", out=[
            START, "[DEBUG] Detected IPv4 203.0.113.7", "[DEBUG] Detected IPv6 2001:db8::7", ZONE,
            *created("A", "203.0.113.7"), *CREATED_AAAA])
        echoes = [r for r in self.bed.requests() if r.host != API_HOST]
        self.assertEqual([r.key() for r in echoes], [echo4_request(), echo6_request()])
        for r in echoes:
            with self.subTest(host=r.host):
                self.assertEqual(r.target, "/?format=text")
                names = {n.lower() for n, _ in r.headers}
                self.assertNotIn("authorization", names)
                self.assertNotIn("content-type", names)
                self.assertEqual(r.header_values("User-Agent"), [f"pelorn/{pelorn_version()}"])
        self.assertEqual(self.bed.tunnels, [f"{ECHO4_HOST}:443", f"{ECHO6_HOST}:443",
                                            f"{API_HOST}:443"])

    def test_certificate_from_another_ca_is_refused(self):
        self.bed.untrusted_hosts.add(ECHO4_HOST)
        result = self.run_pelorn(self.config(LOG_LEVEL="debug"))
        self.assertRun(result, 0, out=[START, "[DEBUG] Detected IPv6 2001:db8::7", ZONE,
                                                 *CREATED_AAAA],
                       err=[library_words(ECHO4_FAILED)])
        # However the connections are pooled, the first handshake is the
        # IPv4 echo's.
        self.assertEqual(self.bed.handshakes[0], ECHO4_HOST)
        # The handshake failed, so nothing was sent over that connection.
        self.assertNotIn(ECHO4_HOST, [r.host for r in self.bed.requests()])
        self.assertEqual(self.bed.api.rrset(42, "home", "AAAA"),
                         {"ttl": 300, "values": ["2001:db8::7"]})

    def test_both_hosts_untrusted_ends_the_run(self):
        self.bed.untrusted_hosts.update({ECHO4_HOST, ECHO6_HOST})
        result = self.run_pelorn(self.config())
        self.assertRun(result, 1, out=b"", err=[
            library_words(ECHO4_FAILED), library_words(ECHO6_FAILED), GIVE_UP.decode()[:-1]])
        self.assertRequests([])

    def test_proxy_refusing_the_tunnel(self):
        self.bed.refuse_connect = True
        result = self.run_pelorn(self.config())
        self.assertRun(result, 1, out=b"", err=[
            library_words(ECHO4_FAILED), library_words(ECHO6_FAILED), GIVE_UP.decode()[:-1]])
        self.assertRequests([])


class DeadlineTest(BedTestCase):
    def test_a_stalled_ipv4_echo_uses_up_the_run(self):
        # Headers and part of the body arrive, then nothing for longer than
        # the whole run may take.
        self.bed.override(ECHO4_HOST, ans=answer(200, b"203.0.113.7", stall=(3, 20)))
        result = self.run_pelorn(self.config(LOG_LEVEL="debug"))
        self.assertRun(result, 1, out=[START], err=[
            ECHO4_FAILED + "reading response body: run deadline exceeded",
            ECHO6_FAILED + "run deadline exceeded", GIVE_UP.decode()[:-1]])
        self.assertGreater(result.elapsed, 9.0)
        self.assertLess(result.elapsed, 12.0)
        # The deadline had passed: the IPv6 lookup fails without asking.
        self.assertRequests([echo4_request()])


if __name__ == "__main__":
    unittest.main()
