"""The proxy variables as the program applies them: the rows of
tests/proxy_cases.tsv whose request goes through the proxy, run end to end
with exactly the row's variables; and proxy settings that cannot be used,
which fail each request with a line that names the proxy without its user
name and password."""

import os
import subprocess
import unittest
from typing import Optional

from test_direct import proxy_cases
from testbed import (API_HOST, ECHO4_HOST, ECHO6_HOST, PROXY_VARS, BedTestCase, RunResult,
                     closed_port, library_words, pelorn_bin, run_program)

TABLE_VARS = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy")
RUN_HOSTS = (ECHO4_HOST, ECHO6_HOST, API_HOST)


def row_variables(row: dict, proxy_url: str) -> dict:
    """The row's proxy variables: None for "-" (unset), "" for '""'."""
    cells = {v: row[v] for v in TABLE_VARS}
    return {v: None if c == "-" else "" if c == '""' else c.replace("{proxy}", proxy_url)
            for v, c in cells.items()}


def may_go_direct(row: dict, host: str) -> bool:
    """Whether a NO_PROXY entry of the row could name host: a wider test
    than the program's own, to keep every run off any real network."""
    entries = " ".join(row[v] for v in ("NO_PROXY", "no_proxy")).replace(",", " ").split()
    for entry in entries:
        entry = entry.strip(".").lower()
        if entry == "*" or host == entry or host.endswith("." + entry):
            return True
    return False


def run_with_proxy_vars(bed, env: dict, proxy_vars: dict, timeout: float = 30) -> RunResult:
    """Runs the binary with env and exactly the given proxy variables (None
    leaves one unset) instead of the runner's own HTTPS_PROXY."""
    full = {k: v for k, v in env.items() if v is not None and k not in PROXY_VARS}
    full.update({k: v for k, v in proxy_vars.items() if v is not None})
    full["SSL_CERT_FILE"] = bed.trusted.ca_file
    proc = run_program([pelorn_bin()], env=full, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return RunResult(proc.returncode, proc.stdout, proc.stderr, 0.0)


class ProxyTableTest(BedTestCase):
    """The table's rows through the proxy, here without the namespaces of
    test_direct (and so under wine too): only rows where no host of the run
    can go direct, since a direct request would look up a real name."""

    def test_rows_through_the_proxy(self):
        proxy_url = f"http://127.0.0.1:{self.bed.proxy.port}"
        rows = [r for r in proxy_cases() if r["want"] == "proxy"
                and not any(may_go_direct(r, h) for h in RUN_HOSTS)]
        self.assertGreater(len(rows), 5)
        for row in rows:
            with self.subTest(row["name"]):
                self.bed.reset()
                result = run_with_proxy_vars(self.bed, self.config(), row_variables(row, proxy_url))
                self.assertRun(result, 0, out=b"", err=b"")
                # The fake servers are reachable through the proxy only.
                hosts = {r.host for r in self.bed.requests()}
                self.assertIn(row["host"], hosts)
                self.assertEqual(hosts, {ECHO4_HOST, ECHO6_HOST, API_HOST})


USER, PASSWORD = "alice-u53r", "pw-5ecr3t"
SECRETS = (USER.encode(), PASSWORD.encode(), PASSWORD.replace("-", "%2D").encode(), b"5ecr3t")
CRED = f"{USER}:{PASSWORD}@"
ECHO_LABELS = ("[WARN] IPv4 lookup failed: GET https://api.ipify.org?format=text: ",
               "[WARN] IPv6 lookup failed: GET https://api6.ipify.org?format=text: ")
GIVE_UP = "unable to determine public IPv4 or IPv6 address"
START = '[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", ttl=300)'
# Set by tests/windows/run_e2e.py when the program is pelorn.exe under wine.
WINDOWS = os.environ.get("PELORN_E2E_PLATFORM") == "windows"


def unusable(proxy: str, curl: str, why: str) -> tuple[str, str]:
    """The words of each stack for a proxy setting it cannot use, naming
    the proxy without its credentials: libcurl's ("syntax" or "scheme"), and
    the program's own, where it reads the setting for WinHTTP."""
    return ({"syntax": f"Unsupported proxy syntax in '{proxy}'",
             "scheme": f"Unsupported proxy scheme for '{proxy}'"}[curl],
            f'invalid proxy "{proxy}": {why}')


class ProxyCredentialTest(BedTestCase):
    """No text of a run shows the user name or password of a proxy setting,
    at the debug level, whether the proxy works, refuses or cannot be used.
    A setting that cannot be used is no reason to stop before the run:
    each request that needs it fails, and the run ends as it does when no
    address can be found."""

    def test_credentials_are_on_neither_stream(self):
        closed = closed_port()
        here = self.bed.proxy.port
        escaped = f"{USER}:{PASSWORD.replace('-', '%2D')}@"
        # (name, variables, the words of each echo's line as libcurl and as
        # the program for WinHTTP give them, or None when the run succeeds
        # or the words are the stack's own)
        cases = [
            ("working proxy", {"HTTPS_PROXY": f"http://{CRED}127.0.0.1:{here}"}, None),
            ("lower-case variable, working proxy", {"https_proxy": f"http://{escaped}127.0.0.1:{here}"},
             None),
            ("proxy refusing the tunnel", {"HTTPS_PROXY": f"http://{CRED}127.0.0.1:{here}"}, None),
            ("nothing listening", {"HTTPS_PROXY": f"http://{CRED}127.0.0.1:{closed}"}, None),
            ("invalid port", {"HTTPS_PROXY": f"http://{CRED}127.0.0.1:99999"},
             unusable("http://127.0.0.1:99999", "syntax", 'invalid port "99999"')),
            ("unknown scheme", {"HTTPS_PROXY": f"htp://{CRED}127.0.0.1:{closed}"},
             unusable(f"htp://127.0.0.1:{closed}", "scheme", 'unsupported scheme "htp"')),
            ("stray character after the port", {"HTTPS_PROXY": f"http://{CRED}127.0.0.1:{closed}x"},
             unusable(f"http://127.0.0.1:{closed}x", "syntax", f'invalid port "{closed}x"')),
            ("empty host", {"HTTPS_PROXY": f"http://{CRED}:{closed}"},
             unusable(f"http://:{closed}", "syntax", "no host")),
            ("escaped credentials, invalid port",
             {"https_proxy": f"http://{escaped}127.0.0.1:99999"},
             unusable("http://127.0.0.1:99999", "syntax", 'invalid port "99999"')),
            # The credentials end at the last "@", whatever the password holds.
            ("no scheme, '://' in the password",
             {"HTTPS_PROXY": f"{USER}:pw://5ecr3t@127.0.0.1:{closed}"}, None),
            ("no scheme, '://' and '@' in the password, invalid port",
             {"HTTPS_PROXY": f"{USER}:pw://x@5ecr3t@127.0.0.1:99999"},
             unusable("127.0.0.1:99999", "syntax", 'invalid port "99999"')),
            ("'://' and '@' in the password, invalid port",
             {"HTTPS_PROXY": f"http://{USER}:pw@x://5ecr3t@127.0.0.1:99999"},
             unusable("http://127.0.0.1:99999", "syntax", 'invalid port "99999"')),
        ]
        for name, variables, words in cases:
            with self.subTest(name):
                self.bed.reset()
                works = name.endswith("working proxy")
                self.bed.refuse_connect = name == "proxy refusing the tunnel"
                result = run_with_proxy_vars(self.bed, self.config(LOG_LEVEL="debug"), variables)
                for stream in (result.out, result.err):
                    for secret in SECRETS:
                        self.assertNotIn(secret, stream)
                if works:
                    self.assertRun(result, 0, err=b"")
                    continue
                lines = [label + words[WINDOWS] if words else library_words(label)
                         for label in ECHO_LABELS]
                self.assertRun(result, 1, out=[START], err=[*lines, GIVE_UP])
                self.assertEqual(self.bed.requests(), [])

    def test_credentials_echoed_by_a_peer_are_hidden(self):
        """A peer's text that holds the proxy's user name or password (8
        characters or more) shows them as labels, as written or escaped."""
        here = self.bed.proxy.port
        self.bed.override(ECHO4_HOST, status=500,
                          body=f"seen: {USER}:{PASSWORD.replace('-', '%2D')}".encode())
        result = run_with_proxy_vars(self.bed, self.config(),
                                     {"HTTPS_PROXY": f"http://{CRED}127.0.0.1:{here}"})
        self.assertRun(result, 0, out=b"", err=(
            "[WARN] IPv4 lookup failed: unexpected status 500 Internal Server Error: "
            "seen: [proxy user]:[proxy password]\n").encode())


if __name__ == "__main__":
    unittest.main()
