"""Hostile peers and surroundings: a peer's text cannot break a log line or
steer a terminal, an echo answer counts only for its own address family,
names that are not UTF-8 are refused, decoded answers are bounded, and
closed or vanishing standard streams do not change what the run does."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from testbed import (API_HOST, ECHO4_HOST, ECHO6_HOST, SERVER_NAMES, BedTestCase, FakeServer,
                     TestBed, close_listener, create_rrset, echo4_request, echo6_request,
                     get_rrset, pelorn_bin, run_program, unsafe_output, zones_request)

API = "https://api.hetzner.cloud/v1"
IPV4, IPV6 = "203.0.113.7", "2001:db8::7"
FULL_RUN = [echo4_request(), echo6_request(), zones_request("example.com"),
            get_rrset(42, "home", "A"), create_rrset(42, "home", "A", 300, IPV4),
            get_rrset(42, "home", "AAAA"), create_rrset(42, "home", "AAAA", 300, IPV6)]
A_ONLY = FULL_RUN[:5]
AAAA_ONLY = FULL_RUN[:3] + FULL_RUN[5:]


class PeerTextTest(BedTestCase):
    """The body of an error answer, as the echo (untrimmed, first 512 bytes)
    and the API (first 2048 bytes, trimmed) put it into their messages."""

    CASES = [
        # name, body, echo's text, API's text
        ("terminal controls", b"a\x1b[31mb\x07c\rd\x00e\x7f",
         r"a\x1b[31mb\ac\rd\x00e\x7f", r"a\x1b[31mb\ac\rd\x00e\x7f"),
        ("a forged log line", b"oops\n[INFO] A record for home.example.com set to 192.0.2.66\n",
         r"oops\n[INFO] A record for home.example.com set to 192.0.2.66\n",
         r"oops\n[INFO] A record for home.example.com set to 192.0.2.66"),
        ("JSON with an escape sequence", b'{\n  "error": "\x1b[31mboom"\n}',
         r'{\n  "error": "\x1b[31mboom"\n}', r'{\n  "error": "\x1b[31mboom"\n}'),
        ("quotes and backslash kept", b'{"message":"C:\\dir \\"x\\""}',
         r'{"message":"C:\dir \"x\""}', r'{"message":"C:\dir \"x\""}'),
        ("invalid UTF-8", b"bad \xff\xc3( \xed\xa0\x80 end",
         r"bad \xff\xc3( \xed\xa0\x80 end", r"bad \xff\xc3( \xed\xa0\x80 end"),
        ("C1 control, line separator, zero width space",
         "x\u0085y\u2028z\u200bw \u00e9\u4e16".encode(),
         "x\\u0085y\\u2028z\\u200bw \u00e9\u4e16", "x\\u0085y\\u2028z\\u200bw \u00e9\u4e16"),
        ("trimmed before escaping", "\r\n\t busy \u2028\r\n".encode(),
         r"\r\n\t busy \u2028\r\n", "busy"),
        ("white space that is not trimmed", "\u200bbusy\u200b".encode(),
         r"\u200bbusy\u200b", r"\u200bbusy\u200b"),
    ]

    def test_echo_error_body(self):
        cases = self.CASES + [
            ("cut inside a character", b"n" * 511 + "\u00e9".encode(), "n" * 511 + r"\xc3", None)]
        for name, body, echo_text, _ in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.override(ECHO4_HOST, status=500, body=body)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 0, out=b"", err=(
                    "[WARN] IPv4 lookup failed: unexpected status 500 Internal Server Error: "
                    f"{echo_text}\n").encode())

    def test_api_error_body(self):
        cases = self.CASES + [
            ("cut inside a character", b"n" * 2047 + "\u00e9".encode(), None, "n" * 2047 + r"\xc3"),
            ("cut, then trimmed", b" " * 2047 + "\u00e9".encode(), None, r"\xc3"),
        ]
        for name, body, _, api_text in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.override(API_HOST, "GET", status=500, body=body)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 1, out=b"", err=(
                    "zone lookup failed: zones query failed with 500 Internal Server Error: "
                    f"{api_text}\n").encode())


class OutputCheckTest(unittest.TestCase):
    """The check every run of the suite gets (testbed.check_streams)."""

    def test_what_the_check_refuses(self):
        cases = [
            (b"", True), (b"[INFO] a line\n[WARN] another\n", True),
            ("[INFO] b\u00fccher \u4e16 \u2028\n".encode(), True),
            (b"no line feed at the end", True),
            (b"a\tb\n", False), (b"a\r\n", False), (b"\x1b[31m\n", False), (b"\x00", False),
            (b"\x7f", False), ("\u0085".encode(), False), ("\u009b31m".encode(), False),
            (b"\xff", False), (b"\xc3(", False), (b"\xed\xa0\x80", False),
        ]
        for data, safe in cases:
            with self.subTest(data=data):
                self.assertEqual(unsafe_output(data) is None, safe, unsafe_output(data))


class StackTextTest(BedTestCase):
    """The HTTP stack's own words quote what a peer sent, such as a
    certificate's subject: they reach the line escaped."""

    def test_certificate_subject_is_escaped(self):
        tmp = tempfile.mkdtemp(prefix="pelorn-subject-")
        self.addCleanup(shutil.rmtree, tmp, True)
        cert, key = os.path.join(tmp, "proxy.pem"), os.path.join(tmp, "proxy.key")
        # Trusted, but without a name that matches: libcurl quotes its subject.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-utf8", "-subj", "/CN=evil\x1b[31mred\nforged line\r",
                        "-addext", "basicConstraints=critical,CA:TRUE"],
                       check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        listener = socket.create_server(("127.0.0.1", 0))

        def serve() -> None:
            while True:
                try:
                    raw, _ = listener.accept()
                except OSError:
                    return
                try:
                    ctx.wrap_socket(raw, server_side=True).close()
                except (OSError, ssl.SSLError):
                    raw.close()

        accepting = threading.Thread(target=serve, daemon=True)
        accepting.start()
        self.addCleanup(close_listener, listener, accepting)
        env = {**self.config(), "HTTPS_PROXY": f"https://127.0.0.1:{listener.getsockname()[1]}",
               "SSL_CERT_FILE": cert, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        proc = run_program([pelorn_bin()], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        why = (r"SSL: certificate subject name 'evil\x1b[31mred\nforged line\r' does not match "
               r"target host name '127.0.0.1'")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), (
            f"[WARN] IPv4 lookup failed: GET https://api.ipify.org?format=text: {why}\n"
            f"[WARN] IPv6 lookup failed: GET https://api6.ipify.org?format=text: {why}\n"
            "unable to determine public IPv4 or IPv6 address\n"))


class AddressFamilyTest(BedTestCase):
    """Each echo's answer must be an address of the family it is asked for,
    one a record set can hold; anything else is that family's warning."""

    def test_answers_by_family(self):
        cases = [
            # endpoint, answer, accepted
            (ECHO4_HOST, "2001:db8::1", False),
            (ECHO4_HOST, "::ffff:192.0.2.1", False),
            (ECHO6_HOST, "192.0.2.9", False),
            (ECHO6_HOST, "::ffff:192.0.2.9", False),
            (ECHO6_HOST, "::FFFF:192.0.2.9", False),
            (ECHO6_HOST, "0:0:0:0:0:ffff:c000:209", False),
            (ECHO6_HOST, "fe80::1%eth0", False),
            (ECHO6_HOST, "2001:db8::7%x\n[INFO] AAAA record for home.example.com set to ::1",
             False),
            # Addresses that cannot be this network's public one.
            (ECHO4_HOST, "127.0.0.1", False),
            (ECHO4_HOST, "10.1.2.3", False),
            (ECHO4_HOST, "0.0.0.0", False),
            (ECHO4_HOST, "100.64.0.1", False),
            (ECHO4_HOST, "172.16.0.1", False),
            (ECHO4_HOST, "192.168.1.1", False),
            (ECHO4_HOST, "169.254.0.1", False),
            (ECHO4_HOST, "224.0.0.1", False),
            (ECHO4_HOST, "255.255.255.255", False),
            (ECHO6_HOST, "::", False),
            (ECHO6_HOST, "::1", False),
            (ECHO6_HOST, "fe80::1", False),
            (ECHO6_HOST, "ff02::1", False),
            (ECHO6_HOST, "fd12:3456::1", False),
            (ECHO6_HOST, "::198.51.100.7", False),
            # Just outside the refused ranges, and the documentation ranges.
            (ECHO4_HOST, "172.32.0.1", True),
            (ECHO4_HOST, "100.128.0.1", True),
            (ECHO4_HOST, "198.51.100.7", True),
            (ECHO6_HOST, "fec0::1", True),
            (ECHO6_HOST, "64:ff9b::192.0.2.9", True),
            (ECHO6_HOST, "::1:ffff:192.0.2.9", True),
            (ECHO6_HOST, "2001:DB8::FFFF:c000:209", True),
        ]
        for host, text, accepted in cases:
            with self.subTest(host=host, answer=text):
                self.bed.reset()
                self.bed.override(host, body=f" {text}\r\n".encode())
                result = self.run_pelorn(self.config(LOG_LEVEL="debug"))
                v4 = host == ECHO4_HOST
                family, rtype = ("IPv4", "A") if v4 else ("IPv6", "AAAA")
                if accepted:
                    ipv4, ipv6 = (text, IPV6) if v4 else (IPV4, text)
                    self.assertRun(result, 0, err=b"", out=[
                        '[INFO] Starting pelorn (dry-run=false, hostname="home", '
                        'domain="example.com", ttl=300)',
                        f"[DEBUG] Detected IPv4 {ipv4}", f"[DEBUG] Detected IPv6 {ipv6}",
                        "[INFO] Using zone example.com (id=42)",
                        f"[INFO] Creating RRSet home.example.com type A with value {ipv4} "
                        "(ttl=300)",
                        f"[INFO] A record for home.example.com set to {ipv4}",
                        f"[INFO] Creating RRSet home.example.com type AAAA with value {ipv6} "
                        "(ttl=300)",
                        f"[INFO] AAAA record for home.example.com set to {ipv6}"])
                    self.assertEqual(self.bed.api.rrset(42, "home", rtype),
                                     {"ttl": 300, "values": [text]})
                    continue
                quoted = text.replace("\n", r"\n")
                self.assertRun(result, 0, err=(
                    f'[WARN] {family} lookup failed: invalid IP response: "{quoted}"\n').encode())
                self.assertNotIn(f"Detected {family}".encode(), result.out)
                self.assertRequests(AAAA_ONLY if v4 else A_ONLY)


class NameEncodingTest(BedTestCase):
    """A HOSTNAME or DOMAIN that is not UTF-8 is refused before anything is
    sent; the check comes after every other one."""

    def test_names_must_be_utf8(self):
        # Strings with surrogate escapes reach the program as those bytes.
        cases = [
            ({"HOSTNAME": "h\udcffme"},
             r'invalid HOSTNAME "h\xffme" (not valid UTF-8)'),
            ({"HOSTNAME": " vpn\udcc3 ", "DOMAIN": "ex\udcff.com"},
             r'invalid HOSTNAME " vpn\xc3 " (not valid UTF-8)'),
            ({"DOMAIN": "example.com\udced\udca0\udc80"},
             r'invalid DOMAIN "example.com\xed\xa0\x80" (not valid UTF-8)'),
            ({"HOSTNAME": "h\udcffme", "LOG_LEVEL": "loud"},
             'invalid LOG_LEVEL "loud" (allowed: debug, info, warn)'),
            ({"HOSTNAME": "h\udcffme", "TTL": "0"}, 'invalid TTL: "0"'),
        ]
        for changes, message in cases:
            with self.subTest(message):
                self.assertRefusedConfiguration(changes, message)

    def test_control_characters_in_names_are_escaped(self):
        """A HOSTNAME holding ESC or CR is used as it is, and every line that
        names the record set shows it escaped."""
        host = "h\x1b[2ko\rme"
        shown = r"h\x1b[2ko\rme.example.com"
        result = self.run_pelorn(self.config(HOSTNAME=host, LOG_LEVEL="info"))
        self.assertRun(result, 0, err=b"", out=(
            '[INFO] Starting pelorn (dry-run=false, hostname="h\\x1b[2ko\\rme", '
            'domain="example.com", ttl=300)\n'
            "[INFO] Using zone example.com (id=42)\n"
            f"[INFO] Creating RRSet {shown} type A with value {IPV4} (ttl=300)\n"
            f"[INFO] A record for {shown} set to {IPV4}\n"
            f"[INFO] Creating RRSet {shown} type AAAA with value {IPV6} (ttl=300)\n"
            f"[INFO] AAAA record for {shown} set to {IPV6}\n").encode())
        self.assertEqual(self.bed.api.rrset(42, host, "A"), {"ttl": 300, "values": [IPV4]})

    def test_utf8_names_are_used(self):
        self.bed.api.add_zone(43, "xn--bcher-kva.example", 3600)
        result = self.run_pelorn(self.config(HOSTNAME="H\u00d6ME", DOMAIN="B\u00fccher.example"))
        self.assertRun(result, 0, out=b"", err=b"")
        self.assertEqual(self.bed.api.rrset(43, "xn--hme-sna", "A"),
                         {"ttl": 300, "values": [IPV4]})


def zones_of_size(size: int) -> bytes:
    """A zones answer that lists example.com, padded to exactly size bytes."""
    head = b'{"zones":[{"id":42,"name":"example.com","ttl":3600}],"meta":{}'
    return head + b" " * (size - len(head) - 1) + b"}"


def rrsets_of_size(size: int) -> bytes:
    head = b'{"rrsets":[]'
    return head + b" " * (size - len(head) - 1) + b"}"


class AnswerSizeTest(BedTestCase):
    """A decoded answer is read to at most 1 MiB; a longer one is a body
    read error of its request."""

    MIB = 1024 * 1024

    def test_the_1_mib_boundary(self):
        zones_error = (f"zone lookup failed: GET {API}/zones?name=example.com: reading response "
                       "body: answer exceeds 1 MiB\n")
        rrset_error = (f"updating A record failed: GET {API}/zones/42/rrsets?name=home&type=A: "
                       "reading response body: answer exceeds 1 MiB\n")
        cases = [
            # path, body, with Content-Length, the failure line (None: the run completes)
            ("/v1/zones", zones_of_size(self.MIB), True, None),
            ("/v1/zones", zones_of_size(self.MIB), False, None),
            ("/v1/zones", zones_of_size(self.MIB + 1), True, zones_error),
            ("/v1/zones", zones_of_size(self.MIB + 1), False, zones_error),
            ("/v1/zones", zones_of_size(64 * self.MIB), True, zones_error),
            ("/v1/zones/42/rrsets", rrsets_of_size(self.MIB), True, None),
            ("/v1/zones/42/rrsets", rrsets_of_size(self.MIB + 1), True, rrset_error),
        ]
        for path, body, content_length, failure in cases:
            with self.subTest(path=path, size=len(body), content_length=content_length):
                self.bed.reset()
                self.bed.override(API_HOST, "GET", match=lambda r, p=path: r.path == p,
                                  body=body, content_length=content_length)
                result = self.run_pelorn(self.config())
                if failure is None:
                    self.assertRun(result, 0, out=b"", err=b"")
                    self.assertEqual(self.bed.api.rrset(42, "home", "AAAA"),
                                     {"ttl": 300, "values": [IPV6]})
                else:
                    self.assertRun(result, 1, out=b"", err=failure.encode())


class TLSOnlyServer(FakeServer):
    """Keeps every TLS error but a connection closed without notice (which
    is how a process that exits ends its connections): bytes on a
    connection that are not TLS records."""

    def serve(self, raw, conn_id: int) -> None:
        try:
            super().serve(raw, conn_id)
        except ssl.SSLError as e:
            if not isinstance(e, ssl.SSLEOFError) and "EOF" not in str(e):
                with self.bed.lock:
                    self.bed.tls_errors.append(str(e))
            raise


class TLSOnlyBed(TestBed):
    server_class = TLSOnlyServer

    def reset(self) -> None:
        super().reset()
        self.tls_errors: list[str] = []


def pelorn_env(bed, env: dict) -> dict:
    full = dict(env)
    full["HTTPS_PROXY"] = f"http://127.0.0.1:{bed.proxy.port}"
    full["SSL_CERT_FILE"] = bed.trusted.ca_file
    return full


class StandardStreamsTest(BedTestCase):
    """Streams that are closed, or whose reader went away, cost the lines
    written to them and nothing else: every request of the run is made and
    the fakes see nothing but CONNECT heads and TLS."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.bed = TLSOnlyBed().start()
        cls.addClassCleanup(cls.bed.stop)

    def run_with_streams(self, how: str, env: dict) -> subprocess.CompletedProcess:
        full = pelorn_env(self.bed, env)
        if how == "descriptors 0, 1 and 2 closed":
            return run_program(["/bin/sh", "-c", 'exec "$0" <&- >&- 2>&-', pelorn_bin()],
                                  env=full, timeout=30)
        read_end, write_end = os.pipe()
        os.close(read_end)  # the reader is gone before the first line
        try:
            both = how == "both streams to a pipe without reader"
            return run_program([pelorn_bin()], env=full, stdin=subprocess.DEVNULL,
                                  stdout=write_end, stderr=write_end if both else subprocess.PIPE,
                                  timeout=30)
        finally:
            os.close(write_end)

    def test_streams(self):
        for how in ("standard output to a pipe without reader",
                    "both streams to a pipe without reader",
                    "descriptors 0, 1 and 2 closed"):
            with self.subTest(how):
                self.bed.reset()
                # A warning for standard error, then a run with lines for
                # standard output and more than one connection.
                self.bed.override(ECHO6_HOST, status=500, body=b"no IPv6 here")
                proc = self.run_with_streams(how, self.config(LOG_LEVEL="debug"))
                self.assertEqual(proc.returncode, 0)
                if proc.stderr is not None:
                    self.assertEqual(proc.stderr, b"[WARN] IPv6 lookup failed: unexpected status "
                                                  b"500 Internal Server Error: no IPv6 here\n")
                self.assertRequests(A_ONLY)
                # However the connections are pooled, each tunnel is to one of
                # the three hosts, and each proxy request asks for one.
                self.assertLessEqual(set(self.bed.tunnels), {f"{h}:443" for h in SERVER_NAMES})
                self.assertEqual([h.split(b"\r\n")[0] for h in self.bed.proxy_heads],
                                 [f"CONNECT {t} HTTP/1.1".encode() for t in self.bed.tunnels])
                self.assertEqual(self.bed.api.rrset(42, "home", "A"),
                                 {"ttl": 300, "values": [IPV4]})
                # Stray bytes on a kept connection show once the server reads it.
                time.sleep(0.5)
                self.assertEqual(self.bed.tls_errors, [])


if __name__ == "__main__":
    unittest.main()
