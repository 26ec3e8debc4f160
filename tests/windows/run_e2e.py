"""Runs end-to-end test modules against the Windows build under wine.

The Windows build trusts the certificate store, not SSL_CERT_FILE, so the
test bed's CA is made once per wine prefix (WINEPREFIX), before any test,
and added to the prefix's Root store by the trust helper; every test, in
this process and the next, then reuses that CA. PELORN_BIN must name a
program that runs pelorn.exe under wine (tests/windows/wine-prefix writes
one).

usage: run_e2e.py WINE TRUST_HELPER [-v] [-k PATTERN] MODULE...

The exit status is that of testbed.runner (77: every test skipped).
"""

import dataclasses
import importlib
import os
import pathlib
import subprocess
import sys
import unittest

E2E_DIR = pathlib.Path(__file__).resolve().parents[1] / "e2e"
sys.path.insert(0, str(E2E_DIR))

import testbed  # noqa: E402
from testbed import runner  # noqa: E402


def _as_curl_would_send() -> None:
    """Two things of WinHTTP's own are undone before the tests see a request:

    - wine's WinHTTP writes the absolute form ("https://host:443/path") on
      the request line even inside a CONNECT tunnel, where Windows writes the
      origin form ("/path"); the target is put back into the origin form when
      it names the Host it was sent to.
    - WinHTTP always adds "Connection: Keep-Alive", the HTTP/1.1 default
      spelled out; it is dropped.
    Everything else the program sends is compared as it arrived."""
    read = testbed.FakeServer._read_request

    def read_normalized(reader, conn_id):
        req = read(reader, conn_id)
        if req is None:
            return req
        if req.target.startswith("https://"):
            authority, slash, rest = req.target[len("https://"):].partition("/")
            if authority.lower().removesuffix(":443") == req.host:
                req.target = slash + rest if slash else "/"
        req.headers = [(n, v) for n, v in req.headers
                       if not (n.lower() == "connection" and v.lower() == "keep-alive")]
        return req

    testbed.FakeServer._read_request = staticmethod(read_normalized)


@dataclasses.dataclass(frozen=True)
class Gap:
    """A test (or the subtests whose id holds subtest words) that fails under
    wine for a known reason, with the failure it is known by."""
    test: str        # module.Class.method
    subtest: str     # words of the subtest's id, or "" for the whole test
    failure: str     # a line of the failure's message, whole
    why: str


# What wine's WinHTTP cannot show. Such a failure is reported as expected
# when its message holds the gap's failure line; a failure with another
# message fails, and so does a gap whose test (or subtest) passes. The same
# test on Windows itself would have to pass.
# The failure of a run whose two echo lookups wine put into one stalled
# proxy connection.
STALLED_BOTH = (
    r"stderr=b'[WARN] IPv4 lookup failed: GET https://api.ipify.org?format=text: connection "
    r"not established within 4 s\n[WARN] IPv6 lookup failed: GET "
    r"https://api6.ipify.org?format=text: run deadline exceeded\nunable to determine "
    r"public IPv4 or IPv6 address\n'")

WINE_GAPS = [
    Gap("test_discovery.EchoRequestTest.test_each_echo_gets_one_plain_get", "",
        "- ['api.ipify.org:443']",
        "wine pools connections by proxy: one tunnel, the IPv4 echo's, carries every request"),
    Gap("test_faults.DrainTest.test_uninterpreted_answers_keep_the_connection",
        "the fake's own answers", "- ['api.ipify.org:443']",
        "wine pools connections by proxy: one tunnel, the IPv4 echo's, carries every request"),
    Gap("test_faults.DrainTest.test_uninterpreted_answers_keep_the_connection",
        "long answers, still drained", "- ['api.ipify.org:443']",
        "wine pools connections by proxy: one tunnel, the IPv4 echo's, carries every request"),
    Gap("test_faults.FaultMatrixTest.test_each_failure_at_each_stage",
        "kind='certificate from another CA', stage='IPv4 echo'",
        "stderr=b'[WARN] IPv4 lookup failed: GET https://api.ipify.org?format=text: "
        "TLS failure: secure channel error\\n'",
        "wine's WinHTTP names an untrusted certificate a secure channel error"),
    Gap("test_faults.FaultMatrixTest.test_each_failure_at_each_stage",
        "kind='certificate from another CA', stage='IPv6 echo'", "stderr=b''",
        "wine pools connections by proxy: the IPv6 echo reuses the IPv4 echo's tunnel and "
        "never sees the other certificate"),
    Gap("test_faults.FaultMatrixTest.test_each_failure_at_each_stage",
        "kind='certificate from another CA', stage='zone lookup'", "stderr=b''",
        "wine pools connections by proxy: the zone lookup reuses an echo's tunnel and never "
        "sees the other certificate"),
    Gap("test_faults.FaultMatrixTest.test_each_failure_at_each_stage",
        "kind='proxy refuses the CONNECT', stage='zone lookup'", "stderr=b''",
        "wine pools connections by proxy: the zone lookup reuses an echo's tunnel and asks "
        "for no other"),
    Gap("test_echo_connect.EchoConnectBoundTest.test_one_family_stalled",
        "stalled='api.ipify.org'", STALLED_BOTH,
        "wine pools connections by proxy: the IPv6 echo asks no CONNECT of its own but goes into "
        "the IPv4 echo's proxy connection, whatever its CONNECT got, so one stalled echo stalls both"),
    Gap("test_echo_connect.EchoConnectBoundTest.test_one_family_stalled",
        "stalled='api6.ipify.org'", "stderr=b''",
        "wine pools connections by proxy: the IPv6 echo asks no CONNECT of its own but goes into "
        "the IPv4 echo's working tunnel, so its own stalled proxy never holds it up"),
    Gap("test_echo_connect.EchoConnectBoundTest.test_both_families_stalled", "", STALLED_BOTH,
        "wine pools connections by proxy: the IPv6 echo goes into the IPv4 echo's unanswered "
        "CONNECT and waits there until the run deadline"),
    Gap("test_faults.ReadSentAgainTest.test_a_read_goes_out_once_more_on_a_new_connection",
        "closed on the new connection too",
        r"stderr=b'updating A record failed: GET "
        r"https://api.hetzner.cloud/v1/zones/42/rrsets?name=home&type=A: the server sent an "
        r"invalid response\n'",
        "WinHTTP names a new connection closed before any answer an invalid response, as it "
        "names a garbage status line"),
    Gap("test_ping.PingTest.test_a_run_that_succeeds_pings_once_after_its_last_request", "",
        "'hc-ping.com:443' not found in ['api.ipify.org:443']",
        "wine pools connections by proxy: one tunnel, the IPv4 echo's, carries every request, "
        "the ping too"),
    Gap("test_ping.PingTest.test_a_tunnel_that_never_opens_names_the_host_only", "",
        "stderr=b''",
        "wine pools connections by proxy: the ping asks no CONNECT of its own but goes into "
        "the IPv4 echo's working tunnel, so its stalled one never holds it up"),
    Gap("test_faults.AnswerHeadTest.test_only_the_final_status_line_counts",
        "an interim response first",
        r"stderr=b'[WARN] IPv4 lookup failed: GET https://api.ipify.org?format=text: the "
        r"server sent an invalid response\n'",
        "wine's WinHTTP fails on a 100 Continue that no request asked for, as an invalid "
        "server response"),
    Gap("test_faults.AnswerHeadTest.test_only_the_final_status_line_counts",
        "a field that starts like a status line",
        r"""stderr=b'[WARN] IPv4 lookup failed: invalid IP response: "Content-Length: """
        r"""12\\r\\nConnection: close\\r\\n\\r\\n203.0.113.7"\n'""",
        "wine's WinHTTP ends the head at a header line that starts with HTTP/ and reads the "
        "rest as the body"),
    Gap("test_faults.AnswerHeadTest.test_unusable_heads", "a line of", "stderr=b''",
        "wine's WinHTTP keeps only the start of a long header line, so neither its head size "
        "limit nor the program's sees the line; Windows refuses such a head"),
] + [
    Gap("test_hostile.NameEncodingTest.test_names_must_be_utf8", f"invalid {name}",
        f"stderr=b'configuration error: {shown} is not a valid international name: it holds a "
        "character that is not allowed in a name\\n'",
        "a Windows environment is UTF-16: wine turns bytes that are not UTF-8 into U+FFFD "
        "before the program reads them, and U+FFFD is no letter of a name")
    for name, shown in (
        ('HOSTNAME "h\\xffme"', 'HOSTNAME "h\\xef\\xbf\\xbdme"'),
        ('HOSTNAME " vpn\\xc3 "', 'HOSTNAME "vpn\\xef\\xbf\\xbd"'),
        ('DOMAIN "example.com\\xed\\xa0\\x80"',
         'DOMAIN "example.com\\xef\\xbf\\xbd\\xef\\xbf\\xbd"'))
] + [
    Gap("test_hostile.StandardStreamsTest.test_streams", "descriptors 0, 1 and 2 closed",
        "1 != 0",
        "Windows gives a process handles, not numbered descriptors a socket could take; "
        "wine itself does not start without them, and ends the program (whose watchdog "
        "thread it cannot set up) with status 1"),
    Gap("test_hostile.StandardStreamsTest.test_streams", "descriptors 0, 1 and 2 closed",
        "- []",
        "the same, as wine now and then ends it: with status 0, before the program has "
        "started, so that not one request is made"),
    Gap("test_proxy.ProxyTableTest.test_rows_through_the_proxy", "lower case wins over upper case",
        "stderr=b'[WARN] IPv4 lookup failed: GET https://api.ipify.org?format=text: could not "
        "connect to the server\\n[WARN] IPv6 lookup failed: GET "
        "https://api6.ipify.org?format=text: could not connect to the server\\nunable to "
        "determine public IPv4 or IPv6 address\\n'",
        "Windows has one variable for both spellings of a name, and wine keeps the upper-case "
        "one"),
]


# What wine cannot carry at all, as (module, test class or "" for all of
# the module, why); reported as skipped, without starting them.
WINE_SKIPS = [
    ("test_memcheck", "", "valgrind checks the Linux binary; it cannot look into pelorn.exe"),
    ("test_direct", "", "wine makes its sockets in wineserver, outside the test's network "
     "namespace, so the program cannot reach the servers there"),
    ("test_trust", "", "the Linux CA store and SSL_CERT_FILE/SSL_CERT_DIR play no part on "
     "Windows, and WinHTTP takes no HTTPS proxy"),
    ("test_http2", "", "wine's WinHTTP speaks HTTP/1.1 only"),
    ("test_echo_connect", "VanishingPacketsTest", "a direct run: wine makes its sockets in "
     "wineserver, outside the test's network namespace, where the packets would vanish"),
    ("test_hard_end", "BlockedCAFileTest", "OpenSSL's CA files play no part on Windows"),
    ("test_hostile", "StackTextTest", "its peer is an HTTPS proxy, which WinHTTP does not take"),
    ("test_token_file", "UnixFileTest", "FIFOs, symbolic links and control characters in "
     "names are Unix's (wine opens no FIFO, failing with ERROR_INVALID_PARAMETER, at once)"),
    ("test_token_file", "SystemdCredentialTest", "systemd credentials are Linux's: the "
     "Windows build reads no CREDENTIALS_DIRECTORY"),
    ("test_container", "", "container runtimes that generate HOSTNAME are Linux's: the Windows "
     "build has no such guard"),
    ("test_interfaces", "", "direct runs: the interfaces and the servers are in the test's "
     "network namespace, and wine reads its adapters and makes its sockets in wineserver's, "
     "outside it (the choice over Windows' adapter facts is the unit suite's table; "
     "test_sources asks GetAdaptersAddresses for a name no adapter has)"),
]


def _skip_what_wine_cannot_carry(names: list[str]) -> None:
    for module_name, class_name, why in WINE_SKIPS:
        if module_name not in names:
            continue
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if (isinstance(value, type) and issubclass(value, unittest.TestCase)
                    and value.__module__ == module_name and class_name in ("", name)):
                value.__unittest_skip__ = True
                value.__unittest_skip_why__ = f"under wine: {why}"


def _gaps_of(test, subtest) -> list[Gap]:
    words = subtest.id() if subtest is not None else ""
    return [g for g in WINE_GAPS if g.test == test.id() and (
        not g.subtest or (subtest is not None and g.subtest in words))]


def _message(err) -> str:
    return str(err[1]) if err is not None else ""


class _WineResult(runner.ModuleResult):
    """Turns a known gap's failure into an expected one, and its pass into a
    failure."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.seen: set[Gap] = set()
        self.started: list[unittest.TestCase] = []

    check_stale = True

    def _note(self, text: str) -> None:
        """text on a line of its own, also in the middle of a test's line."""
        if not self._newline:
            self.stream.writeln()
        self.stream.writeln(text)
        self.stream.flush()
        self._newline = True

    def _expected(self, test, subtest, err) -> bool:
        gaps = _gaps_of(test, subtest)
        self.seen.update(gaps)
        if not gaps or not issubclass(err[0], test.failureException):
            return False
        lines = _message(err).splitlines()
        gap = next((g for g in gaps if g.failure in lines), None)
        name = (subtest or test).id()
        if gap is None:
            self._note(f"a known gap fails otherwise than it should: {name}: no line "
                       f"of its failure (shown at the end) is any of "
                       f"{[g.failure for g in gaps]!r}")
            return False
        self._note(f"expected failure under wine: {name}: {gap.why}")
        return True

    def addFailure(self, test, err):
        if self._expected(test, None, err):
            self.addExpectedFailure(test, err)
        else:
            super().addFailure(test, err)

    def addSubTest(self, test, subtest, err):
        if err is None:
            gaps = [g for g in _gaps_of(test, subtest) if g.subtest]
            self.seen.update(gaps)
            if gaps:
                self._unexpected_pass(subtest, gaps[0])
            super().addSubTest(test, subtest, err)
            return
        if self._expected(test, subtest, err):
            self.expectedFailures.append((subtest, self._exc_info_to_string(err, test)))
            return
        super().addSubTest(test, subtest, err)

    def addSuccess(self, test):
        gaps = [g for g in _gaps_of(test, None) if not g.subtest]
        self.seen.update(gaps)
        if gaps:
            self._unexpected_pass(test, gaps[0])
            return
        super().addSuccess(test)

    def stopTestRun(self):
        """A gap of a module that ran whose test never reported names no
        test any more (unless -k chose the tests)."""
        if self.check_stale:
            ran = {t.id().split(".")[0] for t in self.started}
            for gap in WINE_GAPS:
                if gap.test.split(".")[0] in ran and gap not in self.seen:
                    self.errors.append((self.started[0], f"the gap {gap} names no test that ran"))
        super().stopTestRun()

    def startTest(self, test):
        super().startTest(test)
        self.started.append(test)

    def _unexpected_pass(self, test, gap: Gap) -> None:
        try:
            raise AssertionError(f"unexpected pass: remove this gap: {gap}")
        except AssertionError:
            self.failures.append((test, self._exc_info_to_string(sys.exc_info(), test)))
        self._note(f"unexpected pass under wine: {test.id()}: remove this gap")


def main(argv: list[str]) -> int:
    wine, helper, *rest = argv
    _as_curl_would_send()
    # One CA for every module run in the prefix: Root certificates of the
    # same name but another key, one per module, would leave it to the
    # chain engine which of them it tries.
    cert_dir = os.path.join(os.environ["WINEPREFIX"], "test-ca")
    os.makedirs(cert_dir, exist_ok=True)

    def trust_and_skip() -> None:
        trusted, _ = testbed.test_certs(cert_dir, reuse=True)
        der = subprocess.run(["openssl", "x509", "-in", trusted.ca_file, "-outform", "DER"],
                             check=True, capture_output=True).stdout
        subprocess.run([wine, helper], input=der, check=True)
        os.chdir(E2E_DIR)
        # For the modules whose expectations differ on Windows (test_journal).
        os.environ["PELORN_E2E_PLATFORM"] = "windows"
        _skip_what_wine_cannot_carry([a for a in rest if not a.startswith("-")])

    _WineResult.check_stale = "-k" not in rest
    return runner.main(rest, result_class=_WineResult, before=trust_and_skip)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
