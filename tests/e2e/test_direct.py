"""Runs as users make them: no proxy, names resolved through /etc/hosts, a
direct connection to each host (the IPv6 echo over IPv6), and the system CA
store, in namespaces that hold nothing but loopback (testbed.DirectMode).
Skipped where the namespaces cannot be made, that is when not root."""

# ctest labels: root

import dataclasses
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest
from typing import Optional

from testbed import (API_HOST, DEFAULT_IPV4, DEFAULT_IPV6, ECHO4_HOST, ECHO6_HOST,
                     ECHO_HOSTS_DIRECT, REPO_ROOT, Line, SERVER_NAMES, STORE_AS_IS,
                     STORE_WITH_TEST_CA, DirectMode, DirectTestCase, create_rrset,
                     echo4_request, echo6_request, get_rrset, hashed_dir, pelorn_bin,
                     run_program, statically_linked, zones_request)

FIRST_RUN = [echo4_request(), echo6_request(), zones_request("example.com"),
             get_rrset(42, "home", "A"), create_rrset(42, "home", "A", 300, DEFAULT_IPV4),
             get_rrset(42, "home", "AAAA"), create_rrset(42, "home", "AAAA", 300, DEFAULT_IPV6)]
ECHO4_LABEL = "GET https://api.ipify.org?format=text"
ECHO6_LABEL = "GET https://api6.ipify.org?format=text"
GIVE_UP = "unable to determine public IPv4 or IPv6 address"
UNTRUSTED = "SSL certificate problem: unable to get local issuer certificate"

# Addresses in the documentation range: the namespace has no route to them.
NO_ROUTE_ECHO6 = "2001:db8::6"
NO_ROUTE_API6 = "2001:db8::443"


@dataclasses.dataclass
class Case:
    name: str
    want_code: int
    # Each line of standard error, whole (or a pattern for it where it holds
    # a time).
    want_err: list[Line]
    want_requests: list[tuple]
    hosts: Optional[dict] = None
    store: str = STORE_WITH_TEST_CA
    env: dict = dataclasses.field(default_factory=dict)
    # The address family of the connection each host's requests came on.
    families: dict = dataclasses.field(default_factory=dict)


def cases(cert_dir: str) -> list[Case]:
    return [
        Case("system store with the test CA, no SSL_CERT_FILE", 0, [], FIRST_RUN,
             families={ECHO4_HOST: "IPv4", ECHO6_HOST: "IPv6"}),
        Case("the store as it is: nothing the fake shows is trusted", 1,
             [f"[WARN] IPv4 lookup failed: {ECHO4_LABEL}: {UNTRUSTED}",
              f"[WARN] IPv6 lookup failed: {ECHO6_LABEL}: {UNTRUSTED}", GIVE_UP], [],
             store=STORE_AS_IS),
        Case("SSL_CERT_DIR naming a hashed directory with the test CA", 0, [], FIRST_RUN,
             store=STORE_AS_IS, env={"SSL_CERT_DIR": cert_dir},
             families={ECHO4_HOST: "IPv4", ECHO6_HOST: "IPv6"}),
        Case("NO_PROXY=* past an HTTPS_PROXY where nothing listens", 0, [], FIRST_RUN,
             env={"HTTPS_PROXY": "http://127.0.0.1:9", "NO_PROXY": "*"}),
        Case("no route to the IPv6 echo, nor to the API's IPv6 address", 0,
             [re.compile(re.escape(f"[WARN] IPv6 lookup failed: {ECHO6_LABEL}: Failed to connect "
                                   "to api6.ipify.org port 443 after ")
                         + r"\d+ ms: Couldn't connect to server")],
             FIRST_RUN[:1] + FIRST_RUN[2:5],
             hosts=ECHO_HOSTS_DIRECT | {ECHO6_HOST: [NO_ROUTE_ECHO6],
                                        API_HOST: [NO_ROUTE_API6, "127.0.0.1"]},
             families={ECHO4_HOST: "IPv4", API_HOST: "IPv4"}),
        Case("the API's name does not resolve", 1,
             ["zone lookup failed: GET https://api.hetzner.cloud/v1/zones?name=example.com: "
              "Could not resolve host: api.hetzner.cloud"],
             FIRST_RUN[:2],
             hosts={h: a for h, a in ECHO_HOSTS_DIRECT.items() if h != API_HOST}),
    ]


class DirectRunTest(DirectTestCase):
    def test_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert_dir = hashed_dir(os.path.join(tmp, "certs"), self.bed.trusted.ca_file)
            for case in cases(cert_dir):
                with self.subTest(case.name):
                    self.bed.reset()
                    if case.hosts is None and case.store == STORE_WITH_TEST_CA:
                        result = self.run_pelorn(self.config(**case.env))
                    else:
                        with DirectMode(self.bed, hosts=case.hosts, store=case.store) as ns:
                            result = ns.run_pelorn(self.config(**case.env))
                    self.check(case, result)

    def check(self, case: Case, result) -> None:
        self.assertRun(result, case.want_code, err=case.want_err)
        self.assertRequests(case.want_requests)
        # Failing to connect, resolve or trust costs no waiting.
        self.assertLess(result.elapsed, 3.0)
        by_host = self.bed.connections_by_host()
        for host, conns in by_host.items():
            self.assertEqual(len(conns), 1, f"connections to {host}: {conns}")
        for host, family in case.families.items():
            self.assertEqual(by_host[host][0].family, family, host)
        for rtype, address in (("A", DEFAULT_IPV4), ("AAAA", DEFAULT_IPV6)):
            created = create_rrset(42, "home", rtype, 300, address) in case.want_requests
            self.assertEqual(self.bed.api.rrset(42, "home", rtype),
                             {"ttl": 300, "values": [address]} if created else None, rtype)


PROXY_CASES = REPO_ROOT / "tests" / "proxy_cases.tsv"
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy")


def proxy_cases(path: pathlib.Path = PROXY_CASES) -> list[dict]:
    """The rows of the shared proxy table, as {column: cell}."""
    lines = [line for line in path.read_text(encoding="utf-8").splitlines()
             if line and not line.startswith("#")]
    header = lines[0].split("\t")
    rows = [dict(zip(header, line.split("\t"))) for line in lines[1:]]
    for row in rows:
        if len(row) != len(header) or row["want"] not in ("proxy", "direct"):
            raise ValueError(f"{path}: bad row {row}")
    return rows


class ProxyVariablesTest(DirectTestCase):
    """The proxy table, as libcurl applies it: each row's variables, with a
    working proxy inside the namespaces; a request to the row's host either
    goes through a tunnel of that proxy or connects directly, and nothing can
    reach the outside either way."""

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.ns = DirectMode(cls.bed, proxy=True).__enter__()
        cls.addClassCleanup(cls.ns.close)

    def test_table(self):
        rows = [r for r in proxy_cases() if r["host"] in SERVER_NAMES]
        self.assertGreater(len(rows), 0)
        for row in rows:
            with self.subTest(row["name"]):
                self.bed.reset()
                env = self.config()
                for var in PROXY_VARIABLES:
                    cell = row[var]
                    if cell != "-":
                        env[var] = "" if cell == '""' else cell.replace("{proxy}",
                                                                        self.ns.proxy_url)
                result = self.ns.run_pelorn(env)
                self.assertRun(result, 0, out=b"", err=b"")
                self.assertRequests(FIRST_RUN)
                tunnelled = f"{row['host']}:443" in self.bed.tunnels
                self.assertEqual("proxy" if tunnelled else "direct", row["want"],
                                 f"tunnels: {self.bed.tunnels}")
                # Every host was reached one way or the other, over one connection.
                self.assertEqual({h: len(c) for h, c in self.bed.connections_by_host().items()},
                                 {h: 1 for h in SERVER_NAMES})

@unittest.skipIf(shutil.which("strace") is None, "tracing the files a run opens needs strace")
class StaticProgramTest(DirectTestCase):
    """A statically linked build resolves names itself, from /etc/hosts and
    /etc/resolv.conf: a whole run loads no shared object, none of the C
    library's NSS modules (libnss_*) in particular, which would have to be
    of the program's own glibc version, nor reads the machine's OpenSSL
    configuration."""

    def test_run_loads_no_shared_object(self):
        if not statically_linked(pelorn_bin()):
            self.skipTest("the program is dynamically linked: it loads its libraries by design")
        # An international name takes the conversion to its ASCII form, which
        # must not reach for the C library's character set modules (gconv).
        for name, host, stored in (("ASCII names", "home", "home"),
                                   ("an international host name", "büro", "xn--bro-hoa")):
            with self.subTest(name):
                self.bed.reset()
                with tempfile.TemporaryDirectory() as tmp:
                    log = os.path.join(tmp, "trace")
                    proc = run_program(
                        self.direct.command(["strace", "-f", "-qq", "-e",
                                             "trace=open,openat,execve", "-o", log,
                                             pelorn_bin()]),
                        env=self.config(HOSTNAME=host), stdin=subprocess.DEVNULL,
                        capture_output=True, timeout=30)
                    trace = pathlib.Path(log).read_text()
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(self.bed.api.rrset(42, stored, "A"),
                                 {"ttl": 300, "values": [DEFAULT_IPV4]})
                opened = re.findall(r'\bopen(?:at)?\((?:AT_FDCWD, )?"([^"]*)"', trace)
                self.assertIn("/etc/hosts", opened)
                self.assertEqual([p for p in opened if re.search(r"\.so(\.|$)|libnss_|gconv", p)],
                                 [], trace)
                self.assertEqual(len(re.findall(r"\bexecve\(", trace)), 1, trace)
                # Nor does it read the machine's OpenSSL configuration, which
                # may name engines and provider modules, shared objects too.
                self.assertEqual([p for p in opened if p.endswith("openssl.cnf")], [], trace)


if __name__ == "__main__":
    unittest.main()
