"""Address discovery: what the echoes are asked and how their answers count."""

import unittest

from testbed import (API_HOST, ECHO4_HOST, ECHO6_HOST, Answer, BedTestCase, answer,
                     create_rrset, echo4_request, echo6_request, get_rrset, pelorn_version,
                     zones_request)

GIVE_UP = b"unable to determine public IPv4 or IPv6 address\n"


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
                self.assertRun(result, 0, err=b"")
                self.assertIn(f"[DEBUG] Detected IPv4 {address}\n".encode(), result.out)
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
                self.assertRun(result, 0)
                self.assertEqual(result.err, f"[WARN] IPv4 lookup failed: {message}\n".encode())
                self.assertNotIn(b"Detected IPv4", result.out)
                self.assertIn(b"[DEBUG] Detected IPv6 2001:db8::7\n", result.out)
                self.assertRequests([
                    echo4_request(), echo6_request(), zones_request("example.com"),
                    get_rrset(42, "home", "AAAA"),
                    create_rrset(42, "home", "AAAA", 300, "2001:db8::7")])

    def test_transport_failures_warn_and_the_run_goes_on(self):
        cases = [
            ("closed before the status line", Answer(close_before_status=True)),
            ("closed mid-body", answer(200, b"203.0.113.7", close_after=4)),
            ("garbage status line", Answer(raw=b"HTTP/1.1 2OO OK\r\n\r\n203.0.113.7")),
            ("not HTTP at all", Answer(raw=b"hello\r\n\r\n")),
        ]
        for name, ans in cases:
            with self.subTest(name):
                self.bed.reset()
                result = self.run_with_ipv4_answer(ans)
                self.assertRun(result, 0)
                self.assertTrue(result.err.startswith(b"[WARN] IPv4 lookup failed: "),
                                result.err)
                self.assertEqual(result.err.count(b"\n"), 1, result.err)
                self.assertNotIn(b"Detected IPv4", result.out)
                self.assertIsNone(self.bed.api.rrset(42, "home", "A"))
                self.assertEqual(self.bed.api.rrset(42, "home", "AAAA"),
                                 {"ttl": 300, "values": ["2001:db8::7"]})

    def test_ipv6_kept_as_written(self):
        self.bed.ipv6_answer = "2001:DB8:0:0::AbC\n"
        result = self.run_pelorn(self.config(LOG_LEVEL="debug"))
        self.assertRun(result, 0, err=b"")
        self.assertIn(b"[DEBUG] Detected IPv6 2001:DB8:0:0::AbC\n", result.out)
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
        self.assertRun(result, 0, err=b"")
        lines = result.out.decode().splitlines()
        self.assertIn("[DEBUG] Detected IPv4 203.0.113.7", lines)
        self.assertIn("[DEBUG] Detected IPv6 2001:db8::7", lines)
        self.assertLess(lines.index("[DEBUG] Detected IPv4 203.0.113.7"),
                        lines.index("[DEBUG] Detected IPv6 2001:db8::7"))
        echoes = [r for r in self.bed.requests() if r.host != API_HOST]
        self.assertEqual([r.key() for r in echoes], [echo4_request(), echo6_request()])
        for r in echoes:
            with self.subTest(host=r.host):
                self.assertEqual(r.target, "/?format=text")
                names = {n.lower() for n, _ in r.headers}
                self.assertNotIn("authorization", names)
                self.assertNotIn("content-type", names)
                self.assertEqual(r.header_values("User-Agent"), [f"pelorn/{pelorn_version()}"])
        self.assertEqual(self.bed.tunnels.count(f"{ECHO4_HOST}:443"), 1)
        self.assertEqual(self.bed.tunnels.count(f"{ECHO6_HOST}:443"), 1)
        self.assertTrue(all(t.endswith(":443") for t in self.bed.tunnels), self.bed.tunnels)

    def test_certificate_from_another_ca_is_refused(self):
        self.bed.untrusted_hosts.add(ECHO4_HOST)
        result = self.run_pelorn(self.config(LOG_LEVEL="debug"))
        self.assertRun(result, 0)
        self.assertTrue(result.err.startswith(b"[WARN] IPv4 lookup failed: "), result.err)
        self.assertEqual(result.err.count(b"\n"), 1, result.err)
        self.assertIn(ECHO4_HOST, self.bed.handshakes)
        # The handshake failed, so nothing was sent over that connection.
        self.assertNotIn(ECHO4_HOST, [r.host for r in self.bed.requests()])
        self.assertEqual(self.bed.api.rrset(42, "home", "AAAA"),
                         {"ttl": 300, "values": ["2001:db8::7"]})

    def test_both_hosts_untrusted_ends_the_run(self):
        self.bed.untrusted_hosts.update({ECHO4_HOST, ECHO6_HOST})
        result = self.run_pelorn(self.config())
        self.assertRun(result, 1)
        self.assertTrue(result.err.endswith(GIVE_UP), result.err)
        self.assertRequests([])

    def test_proxy_refusing_the_tunnel(self):
        self.bed.refuse_connect = True
        result = self.run_pelorn(self.config())
        self.assertRun(result, 1, out=b"")
        self.assertTrue(result.err.startswith(b"[WARN] IPv4 lookup failed: "), result.err)
        self.assertTrue(result.err.endswith(GIVE_UP), result.err)
        self.assertEqual(result.err.count(b"\n"), 3, result.err)
        self.assertRequests([])


class DeadlineTest(BedTestCase):
    def test_a_stalled_ipv4_echo_uses_up_the_run(self):
        # Headers and part of the body arrive, then nothing for longer than
        # the whole run may take.
        self.bed.override(ECHO4_HOST, ans=answer(200, b"203.0.113.7", stall=(3, 20)))
        result = self.run_pelorn(self.config(LOG_LEVEL="debug"))
        self.assertRun(result, 1)
        self.assertGreater(result.elapsed, 9.0)
        self.assertLess(result.elapsed, 12.0)
        lines = result.err.split(b"\n")
        self.assertEqual(len(lines), 4, result.err)
        self.assertTrue(lines[0].startswith(b"[WARN] IPv4 lookup failed: "), result.err)
        self.assertTrue(lines[1].startswith(b"[WARN] IPv6 lookup failed: "), result.err)
        self.assertTrue(result.err.endswith(GIVE_UP), result.err)
        # The deadline had passed: the IPv6 lookup fails without asking.
        self.assertRequests([echo4_request()])


if __name__ == "__main__":
    unittest.main()
