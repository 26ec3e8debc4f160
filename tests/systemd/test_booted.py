"""The package under a real systemd: a minimal trixie amd64 tree with the
.deb installed boots under systemd-nspawn, with nothing but loopback, and
the test bed's fakes run inside it (tests/systemd/fakes.py): the shipped
units' records and journal priorities, the token as a systemd credential
(plain and encrypted), the security rating, the timers, two template
instances.

The tree comes from scripts/debian-tree (made once, cached) and is booted
with --volatile=overlay: every boot starts from the cached tree, and what a
run changes lives in memory. Commands run inside through nsenter; the
container is not registered with a machine manager.

Needs root, systemd-nspawn, nsenter and the package: PELORN_DEB names it,
else dist/trixie/pelorn_*_amd64.deb (`make package SUITE=trixie`). Skipped
with the reason when one is missing, unless PELORN_REQUIRE_BOOTED=1, where
it fails instead (CI)."""

from __future__ import annotations

import glob
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Optional

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import testbed  # noqa: E402

# systemd and what the fakes need; and the package's Depends, as apt
# installs it in the container, which has no network.
TREE_PACKAGES = ["systemd", "systemd-sysv", "python3", "openssl", "ca-certificates",
                 "libcurl4t64", "libidn2-0", "libssl3t64"]
INSIDE_TESTS = "/srv/pelorn-tests"
INSIDE_DEB = "/srv/pelorn.deb"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
REQUIRE_VAR = "PELORN_REQUIRE_BOOTED"
RECORDS = {"A": testbed.DEFAULT_IPV4, "AAAA": testbed.DEFAULT_IPV6}
GIVE_UP = "unable to determine public IPv4 or IPv6 address"


def package() -> Optional[str]:
    if os.environ.get("PELORN_DEB"):
        return os.environ["PELORN_DEB"]
    found = sorted(glob.glob(str(REPO / "dist" / "trixie" / "pelorn_*_amd64.deb")))
    return found[-1] if found else None


def unavailable() -> str:
    if not sys.platform.startswith("linux") or os.uname().machine != "x86_64":
        return "the booted test needs an amd64 Linux machine"
    if os.geteuid() != 0:
        return "the booted test needs root, to boot a container"
    deb = package()
    if deb is None:
        return "no trixie amd64 package: run make package SUITE=trixie, or set PELORN_DEB"
    for tool in ("systemd-nspawn", "nsenter", "mmdebstrap"):
        if shutil.which(tool) is None:
            return f"the booted test needs {tool}"
    if not os.path.isfile(deb):
        return f"PELORN_DEB names no file: {deb}"
    return ""


def tree() -> str:
    """The cached trixie tree of the test, made first when missing (CI makes
    it ahead, with `make systemd-tree`)."""
    return subprocess.run([str(REPO / "scripts" / "debian-tree"), "trixie", "amd64",
                           *TREE_PACKAGES], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def settings(token: Optional[str], hostname: str = "home") -> str:
    """The settings file; without a token for a service that gets it as a
    credential."""
    return ((f"HETZNER_TOKEN={token}\n" if token is not None else "")
            + f"HOSTNAME={hostname}\nDOMAIN=example.com\nTTL=300\nLOG_LEVEL=info\n")


class Container:
    """A booted container of the cached tree; commands run inside it."""

    def __init__(self, tree: str, deb: str):
        self.dir = tempfile.mkdtemp(prefix="pelorn-booted-")
        hosts = os.path.join(self.dir, "hosts")
        pathlib.Path(hosts).write_text("127.0.0.1 localhost\n::1 localhost\n" + "".join(
            f"{address} {name}\n" for name, addresses in testbed.ECHO_HOSTS_DIRECT.items()
            for address in addresses))
        self.console = open(os.path.join(self.dir, "console.log"), "wb")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--boot", f"--directory={tree}", "--volatile=overlay",
             "--private-network", "--register=no", "--keep-unit", "--timezone=off",
             "--console=read-only", f"--machine=pelorn-booted-{os.getpid()}",
             f"--bind-ro={REPO / 'tests'}:{INSIDE_TESTS}", f"--bind-ro={deb}:{INSIDE_DEB}",
             f"--bind-ro={hosts}:/etc/hosts"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        self.leader = self._find_leader(30)

    def _find_leader(self, timeout: float) -> int:
        """The container's init: a descendant of systemd-nspawn that is
        process 1 of its own PID namespace."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.nspawn.poll() is not None:
                raise AssertionError(f"systemd-nspawn ended with {self.nspawn.returncode}:\n"
                                     + self.console_log())
            parents: dict[int, int] = {}
            leaders = []
            for status in glob.glob("/proc/[0-9]*/status"):
                try:
                    fields = dict(line.split(":\t", 1) for line in
                                  pathlib.Path(status).read_text().splitlines() if ":\t" in line)
                except OSError:
                    continue
                pid = int(status.split("/")[2])
                parents[pid] = int(fields.get("PPid", "0"))
                ns_pids = fields.get("NSpid", "").split()
                if len(ns_pids) > 1 and ns_pids[-1] == "1":
                    leaders.append(pid)
            for pid in leaders:
                up = parents.get(pid, 0)
                while up > 1 and up != self.nspawn.pid:
                    up = parents.get(up, 0)
                if up == self.nspawn.pid:
                    return pid
            time.sleep(0.2)
        raise AssertionError("the container's init did not appear\n" + self.console_log())

    def wait_booted(self, timeout: float) -> None:
        """Until the boot is complete; a failed unit of the tree's own
        (degraded) does not matter here."""
        end = time.monotonic() + timeout
        state = ""
        while time.monotonic() < end:
            # Fails at once while init has not yet opened its socket.
            state = self.run("systemctl", "is-system-running", "--wait", check=False,
                             timeout=max(end - time.monotonic(), 1)).stdout.decode().strip()
            if state in ("running", "degraded"):
                return
            time.sleep(0.2)
        raise AssertionError(f"the container did not boot: {state!r}\n" + self.console_log())

    def command(self, argv: list[str]) -> list[str]:
        return ["nsenter", f"--target={self.leader}", "--all", "--root", "--wd",
                "env", "-i", f"PATH={PATH}", "LC_ALL=C.UTF-8", *argv]

    def run(self, *argv: str, stdin: str = "", timeout: float = 60,
            check: bool = True) -> subprocess.CompletedProcess:
        proc = subprocess.run(self.command(list(argv)), input=stdin.encode(),
                              capture_output=True, timeout=timeout)
        if check and proc.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} exited {proc.returncode}:\n"
                                 f"{proc.stdout.decode(errors='replace')}"
                                 f"{proc.stderr.decode(errors='replace')}")
        return proc

    def out(self, *argv: str, **kw) -> str:
        return self.run(*argv, **kw).stdout.decode()

    def write(self, path: str, text: str, mode: str = "0600") -> None:
        self.run("install", "-D", "-m", mode, "/dev/stdin", path, stdin=text)

    def console_log(self) -> str:
        self.console.flush()
        text = pathlib.Path(self.console.name).read_bytes().decode(errors="replace")
        return text[-4000:]

    def close(self) -> None:
        if self.nspawn.poll() is None:
            # As for a host's shutdown: systemd-nspawn asks init to power off.
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        self.console.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Fakes:
    """tests/systemd/fakes.py running inside the container."""

    def __init__(self, box: Container):
        self.proc = subprocess.Popen(
            box.command(["python3", f"{INSIDE_TESTS}/systemd/fakes.py", "/run/pelorn-fakes"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = self._reply(60)
        self.token = first["token"]

    def _reply(self, timeout: float = 20) -> dict:
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            self.proc.kill()
            raise AssertionError("the fakes did not answer: "
                                 + self.proc.stderr.read().decode(errors="replace"))
        return json.loads(line)

    def ask(self, do: str, **kw) -> dict:
        self.proc.stdin.write((json.dumps({"do": do, **kw}) + "\n").encode())
        self.proc.stdin.flush()
        reply = self._reply()
        if reply.get("faults") or reply.get("error"):
            raise AssertionError(f"the fakes failed: {reply}")
        return reply

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class BootedTest(unittest.TestCase):
    maxDiff = None
    box: Container
    fakes: Fakes

    @classmethod
    def setUpClass(cls) -> None:
        why = unavailable()
        if why:
            if os.environ.get(REQUIRE_VAR) == "1":
                raise AssertionError(f"{REQUIRE_VAR}=1 but {why}")
            raise unittest.SkipTest(why)
        cls.box = Container(tree(), package())
        cls.addClassCleanup(cls.box.close)
        cls.box.wait_booted(90)
        cls.box.run("apt-get", "install", "-y", "-q", "--no-install-recommends", INSIDE_DEB,
                    timeout=120)
        cls.fakes = Fakes(cls.box)
        cls.addClassCleanup(cls.fakes.close)

    def setUp(self) -> None:
        self.fakes.ask("reset")

    def start(self, unit: str) -> int:
        """Starts the oneshot unit and waits for it to end; its exit status.
        The journal's position before is kept for journal()."""
        self.box.run("journalctl", "--sync")
        shown = self.box.out("journalctl", "--no-pager", "-n", "1", "--show-cursor", "-o", "cat")
        self.cursor = re.search(r"^-- cursor: (\S+)$", shown, re.M).group(1)
        self.box.run("systemctl", "start", unit, check=False, timeout=60)
        return int(self.box.out("systemctl", "show", "-P", "ExecMainStatus", unit).strip())

    def journal(self, unit: str, last: str) -> list[tuple[str, str]]:
        """(PRIORITY, MESSAGE) of each line the unit wrote since start(),
        waited for until a line starts with last."""
        end = time.monotonic() + 15
        while True:
            self.box.run("journalctl", "--sync", check=False)
            lines = []
            for line in self.box.out("journalctl", "--no-pager", "-o", "json",
                                     f"--after-cursor={self.cursor}", f"_SYSTEMD_UNIT={unit}",
                                     "_TRANSPORT=stdout").splitlines():
                entry = json.loads(line)
                lines.append((entry["PRIORITY"], entry["MESSAGE"]))
            if any(m.startswith(last) for _, m in lines) or time.monotonic() > end:
                return lines
            time.sleep(0.3)

    def records(self, *hosts: str) -> dict:
        return {f"{host} {rtype}": {"ttl": 300, "values": [value]}
                for host in hosts for rtype, value in RECORDS.items()}

    def test_nothing_is_enabled_on_install(self):
        for unit in ("pelorn.timer", "pelorn@a.timer"):
            with self.subTest(unit):
                state = self.box.run("systemctl", "is-enabled", unit, check=False)
                self.assertEqual(state.stdout.decode().strip(), "disabled")
        self.assertEqual(self.box.run("systemctl", "is-active", "pelorn.timer",
                                      check=False).stdout.decode().strip(), "inactive")

    def test_the_service_as_shipped_writes_both_record_sets(self):
        self.box.write("/etc/pelorn/pelorn.env", settings(self.fakes.token))
        self.assertEqual(self.start("pelorn.service"), 0)
        self.assertEqual(self.fakes.ask("records"), self.records("home"))
        lines = self.journal("pelorn.service", "[INFO] AAAA record for home.example.com")
        self.assertEqual(lines[0], ("6", '[INFO] Starting pelorn (dry-run=false, '
                                         'hostname="home", domain="example.com", ttl=300)'))
        self.assertEqual({p for p, _ in lines}, {"6"}, lines)
        self.assertTrue(all(m.startswith("[INFO] ") for _, m in lines), lines)

    def test_a_wrong_token_fails_with_an_error_line_last(self):
        self.box.write("/etc/pelorn/pelorn.env", settings("not-the-token"))
        self.assertEqual(self.start("pelorn.service"), 1)
        self.assertEqual(self.box.out("systemctl", "show", "-P", "Result",
                                      "pelorn.service").strip(), "exit-code")
        lines = self.journal("pelorn.service", "zone lookup failed")
        self.assertEqual(lines[-1][0], "3", lines)
        self.assertRegex(lines[-1][1], r"^zone lookup failed: .*401", lines)
        self.assertEqual([p for p, _ in lines[:-1]], ["6"] * (len(lines) - 1), lines)
        self.assertEqual(self.fakes.ask("records"), {})

    def test_unreachable_peers_give_warnings_then_the_error(self):
        self.box.write("/etc/pelorn/pelorn.env", settings(self.fakes.token))
        self.fakes.ask("stop")
        self.assertEqual(self.start("pelorn.service"), 1)
        lines = self.journal("pelorn.service", GIVE_UP)
        self.assertEqual([p for p, _ in lines], ["6", "4", "4", "3"], lines)
        self.assertRegex(lines[1][1], r"^\[WARN\] IPv4 lookup failed: ")
        self.assertRegex(lines[2][1], r"^\[WARN\] IPv6 lookup failed: ")
        self.assertEqual(lines[3][1], GIVE_UP)
        # What `journalctl -p warning` shows of the run.
        shown = self.box.out("journalctl", "--no-pager", "-o", "cat", "-p", "warning",
                             "_SYSTEMD_UNIT=pelorn.service", "_TRANSPORT=stdout").splitlines()
        self.assertEqual(shown[-3:], [m for _, m in lines[1:]])

    def test_the_token_as_a_credential_writes_both_record_sets(self):
        # The settings file holds no token; a drop-in hands it over, once as
        # a file of root's (LoadCredential=), once encrypted with this
        # machine's key (LoadCredentialEncrypted=).
        self.box.write("/etc/pelorn/pelorn.env", settings(None))
        self.box.write("/etc/pelorn/hetzner-token", f"{self.fakes.token}\n")
        self.box.run("systemd-creds", "encrypt", "--with-key=host", "--name=hetzner-token",
                     "/etc/pelorn/hetzner-token", "/etc/pelorn/hetzner-token.cred")
        drop_in = "/etc/systemd/system/pelorn.service.d/token.conf"
        self.addCleanup(self.box.run, "systemctl", "daemon-reload")
        self.addCleanup(self.box.run, "rm", "-f", drop_in)
        for name, line in (
                ("plain", "LoadCredential=hetzner-token:/etc/pelorn/hetzner-token"),
                ("encrypted",
                 "LoadCredentialEncrypted=hetzner-token:/etc/pelorn/hetzner-token.cred")):
            with self.subTest(name):
                self.fakes.ask("reset")
                self.box.write(drop_in, f"[Service]\n{line}\n", mode="0644")
                self.box.run("systemctl", "daemon-reload")
                self.assertEqual(self.start("pelorn.service"), 0,
                                 self.journal("pelorn.service", "configuration error"))
                self.assertEqual(self.fakes.ask("records"), self.records("home"))
        # Without the drop-in, the service has no token.
        self.box.run("rm", "-f", drop_in)
        self.box.run("systemctl", "daemon-reload")
        self.assertEqual(self.start("pelorn.service"), 1)
        lines = self.journal("pelorn.service", "configuration error")
        self.assertEqual(lines[-1], ("3", "configuration error: HETZNER_TOKEN is not set"))

    def test_an_interface_source_reads_the_kernels_addresses_in_the_sandbox(self):
        # The sandbox's address families must leave rtnetlink open: without
        # it, every interface lookup of the shipped units fails.
        address = "2001:db8::2a"
        self.box.write("/etc/pelorn/pelorn.env", settings(self.fakes.token)
                       + "IPV4_SOURCE=off\nIPV6_SOURCE=interface:lo\n")
        in_net = ["nsenter", f"--target={self.box.leader}", "--net", "ip", "-6", "address"]
        subprocess.run([*in_net, "add", f"{address}/128", "dev", "lo", "nodad"], check=True)
        self.addCleanup(subprocess.run, [*in_net, "del", f"{address}/128", "dev", "lo"],
                        check=True)
        self.assertEqual(self.start("pelorn.service"), 0,
                         self.journal("pelorn.service", "[INFO] AAAA record"))
        self.assertEqual(self.fakes.ask("records"),
                         {"home AAAA": {"ttl": 300, "values": [address]}})
        lines = self.journal("pelorn.service", "[INFO] AAAA record")
        self.assertEqual(lines[-1], ("6", f"[INFO] AAAA record for home.example.com set to "
                                          f"{address}"))

    def test_the_sandbox_rates_ok_or_better(self):
        for unit in ("pelorn.service", "pelorn@a.service"):
            with self.subTest(unit):
                text = self.box.out("systemd-analyze", "security", "--no-pager", unit)
                found = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\w+)", text)
                self.assertIsNotNone(found, text)
                self.assertIn(found.group(2), ("OK", "SAFE", "PERFECT"), text)

    def test_two_instances_write_their_own_records(self):
        for instance in ("a", "b"):
            self.box.write(f"/etc/pelorn/{instance}.env",
                           settings(self.fakes.token, hostname=instance))
        for instance in ("a", "b"):
            with self.subTest(instance):
                self.assertEqual(self.start(f"pelorn@{instance}.service"), 0)
                lines = self.journal(f"pelorn@{instance}.service", "[INFO] AAAA record")
                self.assertIn(("6", f"[INFO] AAAA record for {instance}.example.com set to "
                                    f"{testbed.DEFAULT_IPV6}"), lines)
        self.assertEqual(self.fakes.ask("records"), self.records("a", "b"))

    def test_enabled_timers_are_listed_with_a_next_elapse(self):
        timers = ("pelorn.timer", "pelorn@a.timer", "pelorn@b.timer")
        self.box.run("systemctl", "enable", "--now", *timers)
        try:
            listed = {t["unit"]: t for t in json.loads(self.box.out(
                "systemctl", "list-timers", "--all", "--no-pager", "-o", "json"))}
            for timer in timers:
                with self.subTest(timer):
                    self.assertIn(timer, listed)
                    self.assertGreater(listed[timer]["next"] or 0, 0, listed[timer])
                    self.assertEqual(listed[timer]["activates"],
                                     timer.replace(".timer", ".service"))
        finally:
            self.box.run("systemctl", "disable", "--now", *timers)


class TemplateTest(unittest.TestCase):
    def test_the_template_has_the_sandbox_of_the_service(self):
        units = REPO / "packaging" / "systemd"
        for single, template, differs in (
                ("pelorn.service", "pelorn@.service", ("Description=", "EnvironmentFile=")),
                ("pelorn.timer", "pelorn@.timer", ("Description=",))):
            # Every line but these is the same in both.
            with self.subTest(template):
                one = (units / single).read_text().splitlines()
                other = (units / template).read_text().splitlines()
                self.assertEqual(len(one), len(other))
                for a, b in zip(one, other):
                    if not a.startswith(differs):
                        self.assertEqual(a, b)
        self.assertIn("EnvironmentFile=/etc/pelorn/%i.env",
                      (units / "pelorn@.service").read_text().splitlines())


if __name__ == "__main__":
    unittest.main()
