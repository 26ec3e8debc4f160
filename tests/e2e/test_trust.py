"""Which certificate authorities a run trusts, and what it reads to know
them: the system store at its real path (/etc/ssl/certs in the namespaces
of testbed.DirectMode), SSL_CERT_FILE standing in for its bundle and
SSL_CERT_DIR for its directory. Every CA file is read at most once per run;
the bundle is not read at all where the directory holds hash links."""

# ctest labels: root

import collections
import dataclasses
import os
import pathlib
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
from typing import Callable, Optional

from testbed import (API_HOST, SYSTEM_BUNDLE_NAME, SYSTEM_STORE, BedTestCase, DirectMode,
                     DirectTestCase, close_listener, echo4_request, echo6_request, hashed_dir,
                     pelorn_bin, run_program, zones_request)

UNTRUSTED = "SSL certificate problem: unable to get local issuer certificate"
ZONE_LABEL = "GET https://api.hetzner.cloud/v1/zones?name=example.com"
ECHO4_LABEL = "GET https://api.ipify.org?format=text"
ECHO6_LABEL = "GET https://api6.ipify.org?format=text"
NOTHING_TRUSTED = [f"[WARN] IPv4 lookup failed: {ECHO4_LABEL}: {UNTRUSTED}",
                   f"[WARN] IPv6 lookup failed: {ECHO6_LABEL}: {UNTRUSTED}",
                   "unable to determine public IPv4 or IPv6 address"]
HASH_LINK = re.compile(r"^[0-9a-f]{8}\.[0-9]+$")


def remove_hash_links(store: str, keep: Callable[[str], bool] = lambda target: False) -> None:
    """Removes the hash links of a store directory, but those whose target
    keep accepts."""
    for name in os.listdir(store):
        path = os.path.join(store, name)
        if HASH_LINK.match(name) and not keep(os.readlink(path) if os.path.islink(path) else name):
            os.unlink(path)


def without_test_ca_link(store: str) -> None:
    """The test CA stays in the bundle only."""
    remove_hash_links(store, keep=lambda target: "pelorn-test-ca" not in target)


def without_test_ca_in_bundle(store: str) -> None:
    """The test CA stays in the directory only."""
    pem = pathlib.Path(store, "pelorn-test-ca.pem").read_bytes()
    pem = pem if pem.endswith(b"\n") else pem + b"\n"
    bundle = pathlib.Path(store, SYSTEM_BUNDLE_NAME)
    data = bundle.read_bytes()
    assert pem in data, "the test CA is not in the bundle"
    bundle.write_bytes(data.replace(pem, b""))


def without_any_link(store: str) -> None:
    """A directory OpenSSL cannot search: the test CA stays in the bundle."""
    remove_hash_links(store)


@dataclasses.dataclass
class Case:
    name: str
    env: dict              # with {other} for the unrelated CA, {dir:NAME} for a directory
    want_code: int
    want_err: list[str] = dataclasses.field(default_factory=list)  # lines, expanded as env
    prepare: Optional[Callable[[str], None]] = None  # changes the store directory
    untrusted_api: bool = False  # the API host shows a certificate from the unrelated CA


CASES = [
    Case("default path: the API's certificate from a CA in neither store", {}, 1,
         [f"zone lookup failed: {ZONE_LABEL}: {UNTRUSTED}"], untrusted_api=True),
    Case("default directory without hash links: the bundle is read instead", {}, 0,
         prepare=without_any_link),
    Case("SSL_CERT_FILE naming an unrelated CA: the default directory is still trusted",
         {"SSL_CERT_FILE": "{other}"}, 0),
    Case("SSL_CERT_FILE naming an unrelated CA: it replaces the default bundle",
         {"SSL_CERT_FILE": "{other}"}, 1, NOTHING_TRUSTED, prepare=without_test_ca_link),
    Case("SSL_CERT_DIR naming a directory of the unrelated CA: the default bundle is still "
         "trusted", {"SSL_CERT_DIR": "{dir:other}"}, 0),
    Case("SSL_CERT_DIR without hash links, the test CA in the default bundle only",
         {"SSL_CERT_DIR": "{dir:other}"}, 0, prepare=without_any_link),
    Case("both set: nothing of the system store", {"SSL_CERT_FILE": "{other}",
                                                   "SSL_CERT_DIR": "{dir:empty}"}, 1,
         NOTHING_TRUSTED),
    Case("no variable: a CA appended to the default bundle, not in the directory",
         {}, 0, prepare=without_test_ca_link),
    Case("no variable: a CA in the default directory only", {}, 0,
         prepare=without_test_ca_in_bundle),
    Case("SSL_CERT_DIR naming an empty directory: the default bundle is still trusted",
         {"SSL_CERT_DIR": "{dir:empty}"}, 0),
    Case("SSL_CERT_DIR naming a directory of the unrelated CA: the default directory is not "
         "trusted", {"SSL_CERT_DIR": "{dir:other}"}, 1, NOTHING_TRUSTED,
         prepare=without_test_ca_in_bundle),
    Case("SSL_CERT_DIR listing two directories, the second with the test CA",
         {"SSL_CERT_DIR": "{dir:other}:{dir:test}"}, 0, prepare=without_test_ca_in_bundle),
    Case("SSL_CERT_FILE naming the default bundle: a CA appended to it",
         {"SSL_CERT_FILE": f"{SYSTEM_STORE}/{SYSTEM_BUNDLE_NAME}"}, 0,
         prepare=without_test_ca_link),
    # What the variables name is checked before anything is read or sent.
    Case("SSL_CERT_FILE naming a file that is not there", {"SSL_CERT_FILE": "{dir:empty}/x.pem"},
         1, ['unable to create the HTTP client: loading CA certificates from '
             '"{dir:empty}/x.pem" (SSL_CERT_FILE): No such file or directory']),
    Case("SSL_CERT_FILE naming a FIFO nobody writes to", {"SSL_CERT_FILE": "{tmp}/fifo"}, 1,
         ['unable to create the HTTP client: loading CA certificates from "{tmp}/fifo" '
          '(SSL_CERT_FILE): not a regular file']),
    Case("SSL_CERT_FILE naming a directory", {"SSL_CERT_FILE": "{dir:test}"}, 1,
         ['unable to create the HTTP client: loading CA certificates from "{dir:test}" '
          '(SSL_CERT_FILE): not a regular file']),
    Case("SSL_CERT_FILE naming a device", {"SSL_CERT_FILE": "/dev/zero"}, 1,
         ['unable to create the HTTP client: loading CA certificates from "/dev/zero" '
          '(SSL_CERT_FILE): not a regular file']),
    Case("SSL_CERT_FILE naming a file larger than 4 MiB", {"SSL_CERT_FILE": "{tmp}/big.pem"}, 1,
         ['unable to create the HTTP client: loading CA certificates from "{tmp}/big.pem" '
          '(SSL_CERT_FILE): larger than 4 MiB']),
    Case("SSL_CERT_FILE naming a file of 4 MiB", {"SSL_CERT_FILE": "{tmp}/4mib.pem"}, 0),
    Case("SSL_CERT_DIR naming a FIFO", {"SSL_CERT_DIR": "{dir:test}:{tmp}/fifo"}, 1,
         ['unable to create the HTTP client: using CA directory "{tmp}/fifo" (SSL_CERT_DIR): '
          'not a directory']),
    Case("SSL_CERT_DIR naming a directory that is not there", {"SSL_CERT_DIR": "{tmp}/none"}, 1,
         ['unable to create the HTTP client: using CA directory "{tmp}/none" (SSL_CERT_DIR): '
          'No such file or directory']),
]
FULL_RUN_START = [echo4_request(), echo6_request(), zones_request("example.com")]


class TrustedSetTest(DirectTestCase):
    def setUp(self) -> None:
        super().setUp()
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.dirs = {"other": hashed_dir(os.path.join(tmp.name, "other"), self.bed.other.ca_file),
                     "empty": hashed_dir(os.path.join(tmp.name, "empty")),
                     "test": hashed_dir(os.path.join(tmp.name, "test"), self.bed.trusted.ca_file)}
        os.mkfifo(os.path.join(tmp.name, "fifo"))
        pem = pathlib.Path(self.bed.trusted.ca_file).read_bytes()
        for name, size in (("big.pem", 4 * 1024 * 1024 + 1), ("4mib.pem", 4 * 1024 * 1024)):
            # The test CA, padded with comment lines to the size.
            pad = size - len(pem)
            pathlib.Path(tmp.name, name).write_bytes(pem + b"#" * (pad - 1) + b"\n")

    def expand(self, text: str) -> str:
        text = text.replace("{other}", self.bed.other.ca_file).replace("{tmp}", self.tmp)
        for name, path in self.dirs.items():
            text = text.replace("{dir:" + name + "}", path)
        return text

    def test_trusted_set(self):
        for case in CASES:
            with self.subTest(case.name):
                self.bed.reset()
                if case.untrusted_api:
                    self.bed.untrusted_hosts.add(API_HOST)
                env = self.config(**{k: self.expand(v) for k, v in case.env.items()})
                if case.prepare is None:
                    result = self.run_pelorn(env)
                else:
                    with DirectMode(self.bed) as ns:
                        case.prepare(os.path.join(ns.dir, "certs"))
                        result = ns.run_pelorn(env)
                want_err = [self.expand(line) for line in case.want_err]
                self.assertRun(result, case.want_code, err=want_err)
                if case.want_err and case.want_err[0].startswith("unable to create the HTTP"):
                    self.assertEqual(self.bed.requests(), [])
                if case.want_code == 0:
                    self.assertEqual([r.key() for r in self.bed.requests()][:3], FULL_RUN_START)


@unittest.skipIf(shutil.which("strace") is None, "counting the CA file opens needs strace")
class CAFileOpensTest(DirectTestCase):
    """Each CA file is opened at most once per run, whatever the
    configuration; the bundle only where it has to be parsed."""

    def run_traced(self, ns: DirectMode, env: dict, trusted: list[str]) -> collections.Counter:
        """Runs pelorn under strace; the CA files it opened, with counts.
        trusted: the files and directories the run may read CA files from."""
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "trace")
            # LeakSanitizer (a sanitizer build) cannot run under ptrace.
            proc = run_program(
                ns.command(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", log,
                            pelorn_bin()]),
                # LeakSanitizer cannot run under ptrace; the untraced runs
                # of the suite check for leaks.
                env={**env, "ASAN_OPTIONS": "detect_leaks=0"},
                stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            opens = collections.Counter()
            for line in pathlib.Path(log).read_text().splitlines():
                m = re.search(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)", ([^)]*)\) = (-?\d+)', line)
                if not m or int(m.group(3)) < 0 or "O_DIRECTORY" in m.group(2):
                    continue
                path = m.group(1)
                if any(path == t or path.startswith(t.rstrip("/") + "/") for t in trusted):
                    opens[path] += 1
            return opens

    def test_each_file_at_most_once(self):
        bundle = os.path.join(SYSTEM_STORE, SYSTEM_BUNDLE_NAME)
        with tempfile.TemporaryDirectory() as tmp:
            big = os.path.join(tmp, "bundle.pem")
            with open(big, "wb") as out:
                for part in (bundle, self.bed.trusted.ca_file):
                    out.write(pathlib.Path(part).read_bytes().rstrip(b"\n") + b"\n")
            test_dir = hashed_dir(os.path.join(tmp, "test"), self.bed.trusted.ca_file)
            # name, variables, store change, the bundle whose opens are counted, how often
            cases = [
                ("no variable", {}, None, bundle, 0),
                ("no variable, no hash links", {}, without_any_link, bundle, 1),
                ("SSL_CERT_FILE naming a bundle", {"SSL_CERT_FILE": big}, None, big, 1),
                ("SSL_CERT_FILE naming the default bundle", {"SSL_CERT_FILE": bundle}, None,
                 bundle, 0),
                ("SSL_CERT_DIR", {"SSL_CERT_DIR": test_dir}, None, bundle, 0),
                ("both", {"SSL_CERT_FILE": big, "SSL_CERT_DIR": test_dir}, None, big, 1),
            ]
            for name, extra, prepare, counted, want in cases:
                with self.subTest(name):
                    self.bed.reset()
                    trusted = [SYSTEM_STORE, *extra.values()]
                    if prepare is None:
                        opens = self.run_traced(self.direct, self.config(**extra), trusted)
                    else:
                        with DirectMode(self.bed) as ns:
                            prepare(os.path.join(ns.dir, "certs"))
                            opens = self.run_traced(ns, self.config(**extra), trusted)
                    self.assertEqual(opens[counted], want, opens)
                    self.assertTrue(opens, "no CA file was read")
                    self.assertLessEqual(max(opens.values()), 1, opens)


class HTTPSProxyTest(BedTestCase):
    """An HTTPS proxy is verified against the same trusted set as the
    servers: its certificate passes when its CA is in SSL_CERT_FILE."""

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="pelorn-tls-proxy-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cert, key = os.path.join(cls.tmp, "proxy.pem"), os.path.join(cls.tmp, "proxy.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=pelorn test proxy",
                        "-addext", "subjectAltName=IP:127.0.0.1",
                        "-addext", "basicConstraints=critical,CA:TRUE"],
                       check=True, capture_output=True)
        cls.proxy_cert = cert
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        cls.listener = socket.create_server(("127.0.0.1", 0))
        accepting = threading.Thread(target=cls._accept, args=(ctx,), daemon=True)
        accepting.start()
        cls.addClassCleanup(close_listener, cls.listener, accepting)

    @classmethod
    def _accept(cls, ctx: ssl.SSLContext) -> None:
        """TLS in front of the bed's CONNECT proxy: each connection's plain
        bytes are relayed to it."""
        while True:
            try:
                raw, _ = cls.listener.accept()
            except OSError:
                return
            threading.Thread(target=cls._relay, args=(ctx, raw), daemon=True).start()

    @classmethod
    def _relay(cls, ctx: ssl.SSLContext, raw: socket.socket) -> None:
        try:
            outer = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()  # the client refused the proxy's certificate
            return
        inner = socket.create_connection(("127.0.0.1", cls.bed.proxy.port))

        def pump(src: socket.socket, dst: socket.socket) -> None:
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(inner, outer), daemon=True).start()
        pump(outer, inner)
        outer.close()
        inner.close()

    def run_through_proxy(self, ca_file: str):
        env = self.config(HTTPS_PROXY=f"https://127.0.0.1:{self.listener.getsockname()[1]}",
                          SSL_CERT_FILE=ca_file, PATH=os.environ.get("PATH", "/usr/bin:/bin"))
        return run_program([pelorn_bin()], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)

    def test_proxy_verified(self):
        both = os.path.join(self.tmp, "both.pem")
        pathlib.Path(both).write_bytes(pathlib.Path(self.bed.trusted.ca_file).read_bytes()
                                       + pathlib.Path(self.proxy_cert).read_bytes())
        for name, ca_file, want in (("proxy's CA trusted", both, 0),
                                    ("proxy's CA not trusted", self.bed.trusted.ca_file, 1)):
            with self.subTest(name):
                self.bed.reset()
                proc = self.run_through_proxy(ca_file)
                self.assertEqual(proc.returncode, want, proc.stderr)
                if want == 0:
                    self.assertEqual(len(self.bed.tunnels), 3)
                else:
                    self.assertLines(proc.stderr, [
                        f"[WARN] IPv4 lookup failed: {ECHO4_LABEL}: SSL certificate problem: "
                        "self-signed certificate",
                        f"[WARN] IPv6 lookup failed: {ECHO6_LABEL}: SSL certificate problem: "
                        "self-signed certificate",
                        "unable to determine public IPv4 or IPv6 address"])
                    self.assertEqual(self.bed.tunnels, [])


if __name__ == "__main__":
    unittest.main()
