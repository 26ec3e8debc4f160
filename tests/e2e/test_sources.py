"""Where the addresses come from: a family turned off, the user's own echo,
an interface that does not exist, the IPv6 interface ID, and every
configuration error of these settings."""

from testbed import (ECHO4_HOST, ECHO6_HOST, BedTestCase, answer, create_rrset,
                     echo4_request, echo6_request, fields, get_rrset, zones_request)

START = '[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", ttl=300)'
ZONE = "[INFO] Using zone example.com (id=42)"
ALLOWED = " (allowed: echo, off, interface:NAME or an https:// URL)"
A_ONLY = [echo4_request(), zones_request("example.com"), get_rrset(42, "home", "A"),
          create_rrset(42, "home", "A", 300, "203.0.113.7")]


def aaaa_only(first: tuple, address: str) -> list[tuple]:
    return [first, zones_request("example.com"), get_rrset(42, "home", "AAAA"),
            create_rrset(42, "home", "AAAA", 300, address)]


def created(rtype: str, address: str) -> list[str]:
    return [f"[INFO] Creating RRSet home.example.com type {rtype} with value {address} (ttl=300)",
            f"[INFO] {rtype} record for home.example.com set to {address}"]


class SourceConfigurationTest(BedTestCase):
    def test_every_error_is_exact_and_comes_before_any_request(self):
        cases = [
            ({"IPV4_SOURCE": " Nope "}, f'invalid IPV4_SOURCE "Nope"{ALLOWED}'),
            ({"IPV6_SOURCE": "interface:"}, f'invalid IPV6_SOURCE "interface:"{ALLOWED}'),
            ({"IPV6_SOURCE": "http://api6.ipify.org/"},
             f'invalid IPV6_SOURCE "http://api6.ipify.org/"{ALLOWED}'),
            ({"IPV4_SOURCE": "https://api.ipify.org/\x1b[2J"},
             f'invalid IPV4_SOURCE "https://api.ipify.org/\\x1b[2J"{ALLOWED}'),
            ({"IPV4_SOURCE": "https://me:s3cret-pass@api.ipify.org/"},
             "IPV4_SOURCE must not hold a user name or password"),
            ({"IPV6_SOURCE": "https://token@api6.ipify.org"},
             "IPV6_SOURCE must not hold a user name or password"),
            ({"IPV4_SOURCE": "OFF", "IPV6_SOURCE": " off"},
             "IPV4_SOURCE and IPV6_SOURCE are both off: nothing to update"),
            ({"IPV6_SOURCE": "off", "IPV6_INTERFACE_ID": "::1"},
             "IPV6_INTERFACE_ID is set, but IPV6_SOURCE is off"),
            ({"IPV6_INTERFACE_ID": "::1/200"},
             'invalid IPV6_INTERFACE_ID "::1/200": the prefix length must be a number from 1 '
             'to 127'),
            ({"IPV6_INTERFACE_ID": "fe80::1"},
             'invalid IPV6_INTERFACE_ID "fe80::1": its first 64 bits are not all zero'),
            ({"IPV6_INTERFACE_ID": "1a2b:3c4d"},
             'invalid IPV6_INTERFACE_ID "1a2b:3c4d": not an IPv6 address'),
            # In the order IPV4_SOURCE, IPV6_SOURCE, IPV6_INTERFACE_ID, after
            # every other variable.
            ({"TTL": "0", "IPV4_SOURCE": "x"}, 'invalid TTL: "0"'),
            ({"IPV4_SOURCE": "x", "IPV6_SOURCE": "y"}, f'invalid IPV4_SOURCE "x"{ALLOWED}'),
            ({"IPV6_SOURCE": "y", "IPV6_INTERFACE_ID": "z"}, f'invalid IPV6_SOURCE "y"{ALLOWED}'),
        ]
        for changes, message in cases:
            with self.subTest(message):
                self.assertRefusedConfiguration(changes, message)


class SourceRunTest(BedTestCase):
    def test_a_family_off_is_neither_looked_up_nor_written(self):
        cases = [
            ("IPv6 off", {"IPV6_SOURCE": "off"}, A_ONLY),
            ("IPv6 off, dry run", {"IPV6_SOURCE": "Off", "DRY_RUN": "1"}, A_ONLY[:3]),
            ("IPv4 off", {"IPV4_SOURCE": " OFF "}, aaaa_only(echo6_request(), "2001:db8::7")),
        ]
        for name, changes, requests in cases:
            with self.subTest(name):
                self.bed.reset()
                result = self.run_pelorn(self.config(**changes))
                self.assertRun(result, 0, out=b"", err=b"")
                self.assertRequests(requests)

    def test_the_only_family_failing_ends_the_run(self):
        self.bed.override(ECHO4_HOST, status=503, body="down")
        result = self.run_pelorn(self.config(IPV6_SOURCE="off"))
        self.assertRun(result, 1, out=b"", err=[
            "[WARN] IPv4 lookup failed: unexpected status 503 Service Unavailable: down",
            "unable to determine public IPv4 or IPv6 address"])
        self.assertRequests([echo4_request()])

    def test_own_echo_is_asked_exactly_as_written(self):
        url6 = "https://api6.ipify.org/v1/ip/../my;addr?zeta=1&Alpha=%41+b&format=text#here"
        result = self.run_pelorn(self.config(IPV4_SOURCE="HTTPS://API.ipify.org",
                                             IPV6_SOURCE=f"  {url6} "))
        self.assertRun(result, 0, out=b"", err=b"")
        got = [(r.host, r.method, r.target, r.body) for r in self.bed.requests()[:2]]
        self.assertEqual(got, [(ECHO4_HOST, "GET", "/", b""),
                               (ECHO6_HOST, "GET", "/v1/ip/../my;addr?zeta=1&Alpha=%41+b&format=text",
                                b"")])
        # Nothing of the run's own goes to the user's echo: no credential.
        for r in self.bed.requests()[:2]:
            self.assertIsNone(r.header("Authorization"))

    def test_own_echo_answers_follow_the_echo_rules(self):
        url = "https://api6.ipify.org/ip"
        cases = [
            ("a private address", answer(200, "fd00::1\n"),
             '[WARN] IPv6 lookup failed: invalid IP response: "fd00::1"'),
            ("the other family", answer(200, "203.0.113.9"),
             '[WARN] IPv6 lookup failed: invalid IP response: "203.0.113.9"'),
            ("an error status", answer(404, "no\x1b[2J such page"),
             "[WARN] IPv6 lookup failed: unexpected status 404 Not Found: no\\x1b[2J such page"),
        ]
        for name, ans, line in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.override(ECHO6_HOST, ans=ans)
                result = self.run_pelorn(self.config(IPV6_SOURCE=url))
                self.assertRun(result, 0, out=b"", err=[line])
                self.assertRequests([echo4_request(),
                                     (ECHO6_HOST, "GET", "/ip", "", b"", fields(credential=False)),
                                     *A_ONLY[1:]])

    def test_missing_interface_is_a_lookup_failure(self):
        result = self.run_pelorn(self.config(IPV4_SOURCE="interface:pelorn-none0"))
        self.assertRun(result, 0, out=b"", err=[
            '[WARN] IPv4 lookup failed: interface "pelorn-none0": not found'])
        self.assertRequests(aaaa_only(echo6_request(), "2001:db8::7"))

    def test_interface_id_composes_with_the_echo_address(self):
        cases = [
            ("/64 by default", "2001:db8:1:2:aaaa::7", "::1a2b:3c4d:5e6f:7081",
             "2001:db8:1:2:1a2b:3c4d:5e6f:7081"),
            ("/56", "2001:db8:1:2ff::7", " ::34:1a2b:3c4d:5e6f:7081/56 ",
             "2001:db8:1:234:1a2b:3c4d:5e6f:7081"),
            ("/48", "2001:db8:abcd:ffff::7", "::12:0:0:0:1/48", "2001:db8:abcd:12::1"),
        ]
        for name, echoed, interface_id, published in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.ipv6_answer = echoed + "\n"
                result = self.run_pelorn(self.config(IPV4_SOURCE="off", LOG_LEVEL="debug",
                                                     IPV6_INTERFACE_ID=interface_id))
                self.assertRun(result, 0, err=b"", out=[
                    START, f"[DEBUG] Detected IPv6 {published}", ZONE,
                    *created("AAAA", published)])
                self.assertRequests(aaaa_only(echo6_request(), published))

    def test_interface_id_that_makes_the_address_not_public_is_not_published(self):
        self.bed.ipv6_answer = "c000::7"
        result = self.run_pelorn(self.config(IPV6_INTERFACE_ID="3e80::1/2"))
        self.assertRun(result, 0, out=b"", err=[
            "[WARN] IPv6 lookup failed: c000::7 with IPV6_INTERFACE_ID gives fe80::1, "
            "not a public address"])
        self.assertRequests([echo4_request(), echo6_request(), *A_ONLY[1:]])
