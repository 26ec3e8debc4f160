"""Runs end-to-end test modules against the Windows build under wine.

The Windows build trusts the certificate store, not SSL_CERT_FILE, so the
test bed's CA is made here once, before any test, and added to the wine
prefix's Root store by the trust helper; every test in this process then
reuses that CA. PELORN_BIN must name a program that runs pelorn.exe under
wine (scripts/test-windows writes one).

usage: run_e2e.py WINE TRUST_HELPER MODULE... [-k PATTERN]
"""

import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

E2E_DIR = pathlib.Path(__file__).resolve().parents[1] / "e2e"
sys.path.insert(0, str(E2E_DIR))

import testbed  # noqa: E402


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


# What wine's WinHTTP cannot show, as (test method, words of the subtest or
# "" for the whole test, why). Such a failure is reported as expected; the
# same test on Windows itself would have to pass.
WINE_GAPS = [
    ("test_each_echo_gets_one_plain_get", "",
     "wine pools connections by proxy, so the IPv6 echo reuses the IPv4 echo's tunnel"),
    ("test_uninterpreted_answers_keep_the_connection", "",
     "wine pools connections by proxy, so the tunnels are counted differently"),
    ("test_each_failure_at_each_stage", "kind='certificate from another CA'",
     "wine reports an untrusted certificate as a secure channel error, and later stages "
     "reuse another server's tunnel"),
    ("test_each_failure_at_each_stage", "kind='proxy refuses the CONNECT', stage='zone lookup'",
     "wine pools connections by proxy, so the zone lookup reuses an echo's tunnel"),
    ("test_names_must_be_utf8", "not valid UTF-8",
     "a Windows environment is UTF-16: wine turns bytes that are not UTF-8 into U+FFFD "
     "before the program reads them"),
    ("test_streams", "descriptors 0, 1 and 2 closed",
     "Windows gives a process handles, not numbered descriptors a socket could take; "
     "wine itself does not start without them"),
] + [
    ("test_rows_through_the_proxy", row,
     "Windows has one variable for both spellings of a name; which value it keeps is not defined")
    for row in ("lower case wins over upper case", "empty lower case counts as unset",
                "no_proxy wins over NO_PROXY")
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
    ("test_hard_end", "BlockedCAFileTest", "OpenSSL's CA files play no part on Windows"),
    ("test_hostile", "StackTextTest", "its peer is an HTTPS proxy, which WinHTTP does not take"),
    ("test_container", "", "container runtimes that generate HOSTNAME are Linux's: the Windows "
     "build has no such guard"),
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


def _wine_gap(test, subtest) -> str:
    name = test.id().rsplit(".", 1)[-1]
    words = subtest.id() if subtest is not None else ""
    for method, subtest_words, why in WINE_GAPS:
        if method == name and subtest_words in words:
            return why
    return ""


class _WineResult(unittest.TextTestResult):
    def addFailure(self, test, err):
        why = _wine_gap(test, None)
        if why:
            self.stream.writeln(f"expected failure under wine: {test.id()}: {why}")
            self.addExpectedFailure(test, err)
        else:
            super().addFailure(test, err)

    def addSubTest(self, test, subtest, err):
        why = _wine_gap(test, subtest) if err is not None else ""
        if why and issubclass(err[0], test.failureException):
            self.stream.writeln(f"expected failure under wine: {subtest.id()}: {why}")
            self.expectedFailures.append((subtest, self._exc_info_to_string(err, test)))
            return
        super().addSubTest(test, subtest, err)


def main(argv: list[str]) -> int:
    wine, helper, *rest = argv
    _as_curl_would_send()
    cert_dir = tempfile.mkdtemp(prefix="pelorn-wine-e2e-")
    try:
        trusted, _ = testbed.test_certs(cert_dir)
        der = subprocess.run(["openssl", "x509", "-in", trusted.ca_file, "-outform", "DER"],
                             check=True, capture_output=True).stdout
        subprocess.run([wine, helper], input=der, check=True)
        os.chdir(E2E_DIR)
        # For the modules whose expectations differ on Windows (test_journal).
        os.environ["PELORN_E2E_PLATFORM"] = "windows"
        _skip_what_wine_cannot_carry([a for a in rest if not a.startswith("-")])
        runner = unittest.TextTestRunner(resultclass=_WineResult, verbosity=2)
        program = unittest.main(module=None, argv=["run_e2e", *rest], exit=False,
                                testRunner=runner)
        return 0 if program.result.wasSuccessful() else 1
    finally:
        shutil.rmtree(cert_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
