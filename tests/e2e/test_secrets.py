"""The API token goes into the Authorization header of API requests and
nowhere else: not into output at any level, not to the echoes, not to the
proxy, and not onto the wire at all when it could break the header."""

import json
import unittest
import urllib.parse

from testbed import API_HOST, ECHO4_HOST, ECHO6_HOST, Answer, BedTestCase, api_error

TOKEN = "pelorn-secret-7f3a9c51d0"
FRAGMENTS = (TOKEN.encode(), b"7f3a9c51d0")


class TokenTest(BedTestCase):
    def setUp(self):
        super().setUp()
        self.bed.api.token = TOKEN

    def assertTokenOnlyInAuthorization(self, result):
        for fragment in FRAGMENTS:
            self.assertNotIn(fragment, result.out)
            self.assertNotIn(fragment, result.err)
            for head in self.bed.proxy_heads:
                self.assertNotIn(fragment, head)
        for r in self.bed.requests():
            with self.subTest(host=r.host, method=r.method, target=r.target):
                self.assertNotIn(TOKEN[-10:], r.target)
                for fragment in FRAGMENTS:
                    self.assertNotIn(fragment, r.body)
                for name, value in r.headers:
                    if r.host == API_HOST and name.lower() == "authorization":
                        self.assertEqual(value, f"Bearer {TOKEN}")
                    else:
                        self.assertNotIn(TOKEN[-10:], value, name)
                        self.assertNotIn(TOKEN[-10:], name)

    def test_token_stays_in_its_header(self):
        def existing_a(bed):
            bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])

        def wrong_token(bed):
            bed.api.token = "something-else"

        def failing_set_records(bed):
            existing_a(bed)
            bed.override(API_HOST, "POST", lambda r: r.path.endswith("/set_records"),
                         ans=api_error(500, "server_error", "boom"))

        def api_connection_cut(bed):
            existing_a(bed)
            bed.override(API_HOST, "POST", lambda r: r.path.endswith("/change_ttl"),
                         ans=Answer(close_before_status=True))

        def echoes_fail(bed):
            bed.override(ECHO4_HOST, status=500, body=b"no")
            bed.override(ECHO6_HOST, status=500, body=b"no")

        scenarios = [
            ("create both", lambda bed: None, {}, 0, b""),
            ("update and change ttl", existing_a, {}, 0, b""),
            ("dry run", existing_a, {"DRY_RUN": "true"}, 0, b""),
            ("token refused", wrong_token, {}, 1,
             b"zone lookup failed: zones query failed with 401 Unauthorized: "
             b'{"error":{"code":"unauthorized","message":"unable to authenticate",'
             b'"details":null}}\n'),
            ("write refused", failing_set_records, {}, 1,
             b"updating A record failed: set rrset records failed with 500 Internal Server "
             b'Error: {"error":{"code":"server_error","message":"boom","details":null}}\n'),
            ("connection cut during a write", api_connection_cut, {}, 1,
             b"updating A record failed: POST https://api.hetzner.cloud/v1/zones/42/rrsets/"
             b"home/A/actions/change_ttl: connection lost after the request was sent; "
             b"not sent again\n"),
            ("no address found", echoes_fail, {}, 1,
             b"[WARN] IPv4 lookup failed: unexpected status 500 Internal Server Error: no\n"
             b"[WARN] IPv6 lookup failed: unexpected status 500 Internal Server Error: no\n"
             b"unable to determine public IPv4 or IPv6 address\n"),
        ]
        for name, prepare, extra, code, err in scenarios:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.token = TOKEN
                prepare(self.bed)
                result = self.run_pelorn(self.config(HETZNER_TOKEN=TOKEN, LOG_LEVEL="debug",
                                                     **extra))
                self.assertRun(result, code, err=err)
                self.assertTokenOnlyInAuthorization(result)

    def test_token_that_would_break_the_header_is_never_sent(self):
        for token in ("left-7f3a\rright-9c51", "left-7f3a\nright-9c51",
                      "left-7f3a\r\nX-Injected: right-9c51"):
            with self.subTest(token=token):
                self.bed.reset()
                self.bed.api.token = token
                result = self.run_pelorn(self.config(HETZNER_TOKEN=token, LOG_LEVEL="debug"))
                self.assertRun(result, 1, out=(
                    b'[INFO] Starting pelorn (dry-run=false, hostname="home", '
                    b'domain="example.com", ttl=300)\n'
                    b"[DEBUG] Detected IPv4 203.0.113.7\n"
                    b"[DEBUG] Detected IPv6 2001:db8::7\n"), err=(
                    b"zone lookup failed: GET https://api.hetzner.cloud/v1/zones?name=example.com: "
                    b"invalid value for header Authorization\n"))
                for part in (b"left-7f3a", b"right-9c51", b"X-Injected"):
                    self.assertNotIn(part, result.out)
                    self.assertNotIn(part, result.err)
                self.assertEqual([r.host for r in self.bed.requests()], [ECHO4_HOST, ECHO6_HOST])


# A token whose JSON and percent-encoded forms differ from it.
ECHOED = 'pelorn/se"cret+7f3a9c51d0'


def windows(text: str, size: int = 8):
    """Every run of size characters of text."""
    return {text[i:i + size] for i in range(len(text) - size + 1)}


class EchoedTokenTest(BedTestCase):
    """A peer that sends the request back in its error body (a proxy or a
    firewall in front of the API does) gets the token shown as [token], in
    whichever form it echoes it; a token cut by the body's limit leaves no
    start of it behind."""

    def test_echoed_token_is_hidden(self):
        pad = "x" * (2048 - len("Bearer ") - 10)
        cases = [
            # name, the error body, the text of the failure line
            ("as sent", f"request: GET /v1/zones\r\nAuthorization: Bearer {ECHOED}\r\n",
             r"request: GET /v1/zones\r\nAuthorization: Bearer [token]"),
            ("JSON-escaped", json.dumps({"headers": {"authorization": f"Bearer {ECHOED}"}}),
             '{"headers": {"authorization": "Bearer [token]"}}'),
            ("JSON-escaped with \\/", json.dumps({"a": ECHOED}).replace("/", "\\/"),
             '{"a": "[token]"}'),
            ("percent-encoded", "url: /login?t=" + urllib.parse.quote(ECHOED, safe=""),
             "url: /login?t=[token]"),
            ("twice", f"{ECHOED} {ECHOED}", "[token] [token]"),
            ("cut by the limit inside the token", f"{pad}Bearer {ECHOED}", f"{pad}Bearer"),
            ("cut inside its percent-encoded form",
             pad[:-4] + "?t=" + urllib.parse.quote(ECHOED, safe=""), pad[:-4] + "?t="),
        ]
        for name, body, shown in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.token = ECHOED
                self.bed.override(API_HOST, "GET", status=403, body=body.encode())
                result = self.run_pelorn(self.config(HETZNER_TOKEN=ECHOED, LOG_LEVEL="debug"))
                self.assertRun(result, 1, err=(
                    f"zone lookup failed: zones query failed with 403 Forbidden: {shown}\n"
                ).encode())
                forms = (ECHOED, json.dumps(ECHOED)[1:-1], urllib.parse.quote(ECHOED, safe=""))
                for run in set().union(*(windows(f) for f in forms)):
                    self.assertNotIn(run.encode(), result.out + result.err)

    def test_echoed_token_in_an_echo_answer(self):
        """The echoes never get the token, but what they send back is shown
        by the same rule."""
        self.bed.api.token = ECHOED
        self.bed.override(ECHO4_HOST, status=500, body=f"saw {ECHOED}".encode())
        self.bed.override(ECHO6_HOST, body=f"{ECHOED}\n".encode())
        result = self.run_pelorn(self.config(HETZNER_TOKEN=ECHOED))
        self.assertRun(result, 1, out=b"", err=(
            "[WARN] IPv4 lookup failed: unexpected status 500 Internal Server Error: saw [token]\n"
            '[WARN] IPv6 lookup failed: invalid IP response: "[token]"\n'
            "unable to determine public IPv4 or IPv6 address\n").encode())


if __name__ == "__main__":
    unittest.main()
