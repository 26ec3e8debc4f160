#!/usr/bin/env python3
"""The cost of one whole pelorn run, side by side with what else could do it.

Starts the fake peers of the end-to-end tests (tests/e2e/testbed/) with a
fixed delay before every answer, then runs, in rounds, each of:

- pelorn: a full update that creates nothing (both record sets present,
  their TTL different from the configured one): 2 echo requests, 1 zone
  lookup, and per family read, set records, change TTL: 9 requests;
- update.sh: the same nine requests from a shell script with curl and jq;
- floor: a minimal libcurl program making one request to each of the three
  hosts, the least the stack itself costs;
- pelorn --help, and the floor program's process start alone;
- when run as root: pelorn and the floor program as users run them, with
  no proxy and the system CA store (the test CA installed in a copy of it),
  in network and mount namespaces of their own (testbed.DirectMode); there
  too, with the trusted sets users meet: no variable, SSL_CERT_FILE naming
  the system bundle, SSL_CERT_DIR naming a hashed copy of the system
  directory (each with the test CA), against SSL_CERT_FILE naming the test
  CA alone; with --before, the same rows for an earlier pelorn binary;
- with --static: that (statically linked) pelorn on the rows of pelorn and
  pelorn --help, and a trivial static C program's process start.

After the measured rounds every command runs once more under strace, which
counts the CA files it opens.

Every command talks to 127.0.0.1 only: the proxy of the bed tunnels every
CONNECT to the fake server, and only the bed's throw-away CA is trusted.
The table printed at the end is explained in bench/README.md.

Usage: bench.py --pelorn PATH [--before PATH] [--static PATH] [--emulator PROGRAM]
                [--delay-ms 50] [--runs 15] [--warmup 2] [--check]

--emulator runs pelorn (and only pelorn, not the --before binary) under that
program, e.g. /usr/bin/qemu-aarch64 for the arm64 build: the rows of pelorn
then show the emulator's cost, the rest are native.
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Callable, Optional

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
import testbed as tb  # noqa: E402

ZONE_ID = 42
HOST, DOMAIN, TTL = "home", "example.com", 300
OLD_TTL = 600
RUN_TIMEOUT_S = 30

SYSTEM_STORE = tb.SYSTEM_STORE
SYSTEM_BUNDLE = os.path.join(SYSTEM_STORE, tb.SYSTEM_BUNDLE_NAME)
DIRECT_PELORN, DIRECT_FLOOR = "pelorn, direct", "floor, direct"

# The trusted sets of the direct rows: the label's suffix, and the
# variables (TEST_CA: the reference, the test CA alone).
TEST_CA, NO_VARIABLE, CERT_FILE, CERT_DIR = "test CA", "", "SSL_CERT_FILE", "SSL_CERT_DIR"
TRUSTED_SETS = (TEST_CA, NO_VARIABLE, CERT_FILE, CERT_DIR)
BEFORE = "before"  # the program name of the --before binary's rows

# Targets, as ratios of pelorn's figure to the floor program's.
WALL_TARGET, CPU_TARGET, RSS_TARGET = 1.2, 1.2, 1.1
# With no variable and with SSL_CERT_DIR: pelorn against pelorn trusting the
# test CA alone. With SSL_CERT_FILE: CPU against the --before binary's.
TRUST_CPU_TARGET, TRUST_RSS_TARGET, CERT_FILE_BEFORE_TARGET = 1.2, 1.05, 0.45
# The static build's start (--help) against a trivial static C program's.
STATIC_START_TARGET = 2.0
STATIC, STATIC_HELP, STATIC_START = "static", "static --help", "static C start"


def direct_row(program: str, trusted: str) -> str:
    return f"{program}, direct" + (f", {trusted}" if trusted else "")


# The last part of every delay is spent spinning: a thread woken from sleep
# answers a good fraction of a millisecond late on an idle machine, and that
# lateness would be charged to the program once per request.
SPIN_S = 0.001


class QuickServer(tb.FakeServer):
    """The fake server of the e2e tests, made cheap per request. The delay
    counts from the moment the last bytes of a request came off the socket,
    and the server speaks TLS through memory buffers, so that each request
    is decrypted and parsed, and its answer computed, rendered and
    encrypted, within the delay: only the send of bytes already made is
    left for after it. What the server does for a request is then hidden in
    the delay that stands for the network instead of being charged to the
    client (on a machine that idled through the delay that work runs slowly,
    cold, and would be charged once per request).

    It plays the plain answers of the bed (no scripted misbehaviour) and
    bodies with a Content-Length; anything else is a fault of the bench."""

    def serve(self, raw: socket.socket, conn_id: int) -> None:
        raw.settimeout(30)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.ctx.wrap_bio(incoming, outgoing, server_side=True)
        arrived = 0.0  # when the last bytes from the client were received

        def flush() -> None:
            data = outgoing.read()
            if data:
                raw.sendall(data)

        def feed() -> bool:
            nonlocal arrived
            chunk = raw.recv(65536)
            arrived = time.perf_counter()
            if not chunk:
                return False
            incoming.write(chunk)
            return True

        def read() -> bytes:
            """Plain text from the client; b"" once it has closed."""
            while True:
                try:
                    return tls.read(65536)
                except ssl.SSLWantReadError:
                    flush()  # session tickets, written after the handshake
                    if not feed():
                        return b""
                except ssl.SSLZeroReturnError:
                    return b""

        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                flush()
                if not feed():
                    return
        flush()
        pending = b""
        while True:
            req, pending = self._next_request(read, pending, conn_id)
            if req is None:
                return
            due = arrived + self.bed.delay_s
            with self.bed.lock:
                self.bed._requests.append(req)
            ans = self.bed._answer_for(req)
            if (ans.delay or ans.close_before_status or ans.raw is not None
                    or ans.stall is not None or ans.close_after is not None):
                raise RuntimeError("the bench's server plays plain answers only")
            head, keep = self._render_head(ans, req)
            tls.write(head + (ans.body if req.method != "HEAD" else b""))
            wire = outgoing.read()
            left = due - time.perf_counter()
            if left > SPIN_S:
                time.sleep(left - SPIN_S)
            while time.perf_counter() < due:
                pass
            raw.sendall(wire)
            if not keep:
                return

    def _next_request(self, read: Callable[[], bytes], pending: bytes,
                      conn_id: int) -> tuple[Optional[tb.Request], bytes]:
        """The next request from the client and what followed it, or None
        when the client closed between requests."""
        while True:
            pending = pending.lstrip(b"\r\n")
            end = pending.find(b"\r\n\r\n")
            if end >= 0:
                break
            if len(pending) > 65536:
                raise RuntimeError("request head too long")
            more = read()
            if not more:
                return None, b""
            pending += more
        lines = pending[:end].decode("latin-1").split("\r\n")
        pending = pending[end + 4:]
        method, target, _version = lines[0].split(" ")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t")))
        req = tb.Request(conn_id, "", method, target, headers, b"")
        host = (req.header("Host") or "").lower()
        req.host = host[:-4] if host.endswith(":443") else host
        if req.header("Transfer-Encoding"):
            raise RuntimeError("the bench's server reads Content-Length bodies only")
        size = int(req.header("Content-Length") or 0)
        while len(pending) < size:
            more = read()
            if not more:
                raise RuntimeError("request body cut short")
            pending += more
        req.body, pending = pending[:size], pending[size:]
        return req, pending


class HandOverProxy(tb.ConnectProxy):
    """Hands each tunnel's client socket to the server in the same process
    instead of relaying it over a second connection: no relay hop, with its
    per-request cost, between the client and the server."""

    def _tunnel(self, client: socket.socket, rest: bytes) -> None:
        if rest:  # bytes already read past the CONNECT head: relay them
            super()._tunnel(client, rest)
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        server = self.bed.server
        server.serve(client, next(server._ids))


class DelayedBed(tb.TestBed):
    """The e2e bed with a fixed delay before every answer of the server,
    counted from the moment the request has arrived."""

    server_class = QuickServer
    proxy_class = HandOverProxy

    def __init__(self, cert_dir: str, delay_s: float):
        self.delay_s = delay_s
        super().__init__(cert_dir)


@dataclasses.dataclass
class Sample:
    wall_ms: float
    cpu_ms: float     # user + system
    rss_mib: float    # peak resident memory of the largest process
    requests: int
    conns: int
    conns_per_host: int   # the most connections to any one host


@dataclasses.dataclass
class Subject:
    name: str
    argv: list[str]
    env: dict
    requests: int                         # what a correct run sends
    check: Callable[[DelayedBed], Optional[str]]  # a fault in the run, or None
    # Runs the launcher inside the direct mode's namespaces, where the
    # connections are counted at the server rather than at the proxy.
    direct: Optional[tb.DirectMode] = None
    # The CA file a run parses whole (the bundle): SSL_CERT_FILE's, or the
    # system bundle; update.sh names its own.
    bundle: str = ""
    samples: list[Sample] = dataclasses.field(default_factory=list)
    opens: Optional[collections.Counter] = None  # CA files opened, under strace

    def __post_init__(self) -> None:
        self.bundle = self.bundle or self.env.get("SSL_CERT_FILE") or SYSTEM_BUNDLE

    def ca_places(self) -> list[str]:
        """Where the CA files this command may read live."""
        return [SYSTEM_STORE, self.bundle] + [self.env[v] for v in ("SSL_CERT_FILE", "SSL_CERT_DIR")
                                              if self.env.get(v)]

    def median(self, field: str) -> float:
        return statistics.median(getattr(s, field) for s in self.samples)


def prepare(bed: DelayedBed) -> None:
    """Both record sets present, with stale values and a TTL to change."""
    bed.reset()
    bed.api.add_rrset(ZONE_ID, HOST, "A", ["198.51.100.1"], ttl=OLD_TTL)
    bed.api.add_rrset(ZONE_ID, HOST, "AAAA", ["2001:db8::1"], ttl=OLD_TTL)


def updated(bed: DelayedBed) -> Optional[str]:
    want = {"A": {"ttl": TTL, "values": [tb.DEFAULT_IPV4]},
            "AAAA": {"ttl": TTL, "values": [tb.DEFAULT_IPV6]}}
    got = {t: bed.api.rrset(ZONE_ID, HOST, t) for t in want}
    return None if got == want else f"record sets after the run: {got}"


def untouched(bed: DelayedBed) -> Optional[str]:
    return None if bed.api.rrset(ZONE_ID, HOST, "A")["ttl"] == OLD_TTL else "records changed"


def run_once(measure: str, scratch: str, subject: Subject, bed: DelayedBed,
             wrapper: tuple[str, ...] = ()) -> Sample:
    prepare(bed)
    output = os.path.join(scratch, "output")
    argv = [measure, str(RUN_TIMEOUT_S), output, *wrapper, *subject.argv]
    if subject.direct is not None:
        argv = subject.direct.command(argv)
    proc = subprocess.run(argv,
                          env=subject.env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=RUN_TIMEOUT_S + 10)
    if proc.returncode != 0:
        raise RuntimeError(f"measure failed for {subject.name}: {proc.stderr.strip()}")
    code, wall_us, user_us, sys_us, rss_kib, _faults = (int(w) for w in proc.stdout.split())
    text = pathlib.Path(output).read_text(errors="replace")
    problems = []
    if code != 0:
        problems.append(f"exit status {code}")
    requests = bed.requests()
    if len(requests) != subject.requests:
        problems.append(f"{len(requests)} requests instead of {subject.requests}")
    fault = subject.check(bed)
    if fault:
        problems.append(fault)
    if bed.faults:
        problems.append("the fake peers failed: " + bed.faults[0])
    if problems:
        raise RuntimeError(f"{subject.name}: {'; '.join(problems)}\noutput:\n{text}")
    if subject.direct is not None:
        conns = {(r.host, r.conn) for r in requests}
        per_host = collections.Counter(host for host, _ in conns)
    else:
        conns = bed.tunnels
        per_host = collections.Counter(bed.tunnels)
    return Sample(wall_us / 1000, (user_us + sys_us) / 1000, rss_kib / 1024, len(requests),
                  len(conns), max(per_host.values(), default=0))


# One open(2) or openat(2) in strace's output: the path, the flags, the result.
OPEN_CALL = re.compile(r'open(?:at)?\((?:AT_FDCWD, )?"((?:[^"\\]|\\.)*)", ([^,)]*)[^)]*\) = (-?\d+)')


def count_ca_opens(measure: str, scratch: str, subject: Subject, bed: DelayedBed) -> None:
    """One more run of the command, under strace: how often it opened each
    CA file (directories listed are not counted)."""
    log = os.path.join(scratch, "trace")
    run_once(measure, scratch, subject, bed,
             ("/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat", "-o", log))
    places = [p.rstrip("/") for p in subject.ca_places()]
    opens = collections.Counter()
    for line in pathlib.Path(log).read_text(errors="replace").splitlines():
        m = OPEN_CALL.search(line)
        if not m or int(m.group(3)) < 0 or "O_DIRECTORY" in m.group(2):
            continue
        path = m.group(1)
        if any(path == p or path.startswith(p + "/") for p in places):
            opens[path] += 1
    subject.opens = opens


def build(scratch: str, name: str, libcurl: bool, static: bool = False) -> str:
    out = os.path.join(scratch, name)
    cmd = ["cc", "-O2", *(["-static"] if static else []), "-o", out, str(HERE / f"{name}.c")]
    if libcurl:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libcurl"], check=True,
                               capture_output=True, text=True).stdout.split()
        cmd += flags
    subprocess.run(cmd, check=True)
    return out


def ratio(a: float, b: float) -> float:
    return a / b if b > 0 else float("inf")


def report(subjects: dict[str, Subject], delay_ms: float, runs: int, warmup: int) -> list[str]:
    """Prints the table; returns the targets missed."""
    p, sh, fl = subjects["pelorn"], subjects["update.sh"], subjects["floor"]
    print(f"\npelorn bench: {delay_ms:g} ms before every answer; median of {runs} runs "
          f"after {warmup} warm-up\n")
    head = (f"{'':<30}{'requests':>9}{'conns':>7}{'wall ms':>10}{'floor ms':>10}"
            f"{'wall/floor':>11}{'over ms':>9}{'CPU ms':>9}{'peak MiB':>10}"
            f"{'CA opens':>10}{'bundle':>8}")
    print(head)
    print("-" * len(head))
    for s in subjects.values():
        floor = s.requests * delay_ms
        wall = s.median("wall_ms")
        conns = f"{s.median('conns'):.0f}" if s.requests else "-"
        reqs = str(s.requests) if s.requests else "-"
        if s.requests:
            share = f"{ratio(wall, floor):.3f}" if floor > 0 else "-"
            cols = f"{floor:>10.0f}{share:>11}{wall - floor:>9.1f}"
        else:
            cols = f"{'-':>10}{'-':>11}{wall:>9.1f}"
        if s.opens is None:
            opens = f"{'-':>10}{'-':>8}"
        else:
            opens = f"{sum(s.opens.values()):>10}{s.opens[s.bundle]:>8}"
        print(f"{s.name:<30}{reqs:>9}{conns:>7}{wall:>10.1f}{cols}"
              f"{s.median('cpu_ms'):>9.1f}{s.median('rss_mib'):>10.2f}{opens}")

    def over(s: Subject) -> float:
        return s.median("wall_ms") - s.requests * delay_ms

    missed = []
    rows = [
        ("wall over request floor", ratio(over(p), over(fl)), WALL_TARGET),
        ("CPU time", ratio(p.median("cpu_ms"), fl.median("cpu_ms")), CPU_TARGET),
        ("peak memory", ratio(p.median("rss_mib"), fl.median("rss_mib")), RSS_TARGET),
    ]
    print("\npelorn against the floor program (target: at most)")
    for label, value, target in rows:
        ok = value <= target
        if not ok:
            missed.append(label)
        print(f"  {label:<26}{value:>7.2f} x   (<= {target:.1f})  {'ok' if ok else 'MISSED'}")
    conns_ok = all(x.conns == 3 and x.conns_per_host == 1 for x in p.samples)
    if not conns_ok:
        missed.append("one connection per host")
    print(f"  {'connections':<26}{p.median('conns'):>7.0f}     (3, one per host)  "
          f"{'ok' if conns_ok else 'MISSED'}")
    print("\npelorn against update.sh (curl + jq)")
    print(f"  {'wall time':<26}{ratio(p.median('wall_ms'), sh.median('wall_ms')):>7.2f} x")
    print(f"  {'wall over request floor':<26}{ratio(over(p), over(sh)):>7.2f} x")
    print(f"  {'CPU time':<26}{ratio(p.median('cpu_ms'), sh.median('cpu_ms')):>7.2f} x")
    print(f"  {'peak memory':<26}{ratio(p.median('rss_mib'), sh.median('rss_mib')):>7.2f} x")
    print(f"  {'connections':<26}{p.median('conns'):>7.0f} vs {sh.median('conns'):.0f}")
    if DIRECT_PELORN in subjects:
        dp, df = subjects[DIRECT_PELORN], subjects[DIRECT_FLOOR]
        print("\ndirect, with the system CA store: pelorn against the floor program, and what"
              "\nthe direct path changes (against the same command through the proxy)")
        for label, field in (("wall over request floor", "wall_ms"), ("CPU time", "cpu_ms"),
                             ("peak memory", "rss_mib")):
            unit = "MiB" if field == "rss_mib" else "ms"
            value = (ratio(over(dp), over(df)) if field == "wall_ms"
                     else ratio(dp.median(field), df.median(field)))
            print(f"  {label:<26}{value:>7.2f} x   "
                  f"direct: pelorn {dp.median(field) - p.median(field):+.1f} {unit}, "
                  f"floor {df.median(field) - fl.median(field):+.1f} {unit}")
        direct_ok = all(x.conns == 3 and x.conns_per_host == 1 for x in dp.samples)
        if not direct_ok:
            missed.append("one connection per host, direct")
        print(f"  {'connections':<26}{dp.median('conns'):>7.0f}     (3, one per host)  "
              f"{'ok' if direct_ok else 'MISSED'}")
    missed += report_trust(subjects)
    h, st = subjects["pelorn --help"], subjects["process start"]
    print("\npelorn --help against the process start of the floor program")
    print(f"  {'wall time':<26}{ratio(h.median('wall_ms'), st.median('wall_ms')):>7.2f} x")
    print(f"  {'peak memory':<26}{ratio(h.median('rss_mib'), st.median('rss_mib')):>7.2f} x")
    if STATIC in subjects:
        missed += report_static(subjects, delay_ms)
    return missed


def report_static(subjects: dict[str, Subject], delay_ms: float) -> list[str]:
    """The static build beside the dynamic one; returns the targets missed."""
    p, fl = subjects["pelorn"], subjects["floor"]
    sp, sh, c = subjects[STATIC], subjects[STATIC_HELP], subjects[STATIC_START]

    def over(s: Subject) -> float:
        return s.median("wall_ms") - s.requests * delay_ms

    print("\nthe static build beside the dynamic one")
    print(f"  {'':<34}{'dynamic':>9}{'static':>9}")
    start = [ratio(x.median("wall_ms"), c.median("wall_ms")) for x in (subjects["pelorn --help"], sh)]
    ok = start[1] <= STATIC_START_TARGET
    print(f"  {'--help wall / static C start':<34}{start[0]:>7.2f} x{start[1]:>7.2f} x   "
          f"(static <= {STATIC_START_TARGET:.1f})  {'ok' if ok else 'MISSED'}")
    rows = [("wall over request floor / floor", over(p) / over(fl), over(sp) / over(fl)),
            ("CPU time / floor", ratio(p.median("cpu_ms"), fl.median("cpu_ms")),
             ratio(sp.median("cpu_ms"), fl.median("cpu_ms"))),
            ("peak memory / floor", ratio(p.median("rss_mib"), fl.median("rss_mib")),
             ratio(sp.median("rss_mib"), fl.median("rss_mib")))]
    for label, dynamic, static in rows:
        print(f"  {label:<34}{dynamic:>7.2f} x{static:>7.2f} x")
    conns_ok = all(x.conns == 3 and x.conns_per_host == 1 for x in sp.samples)
    print(f"  {'connections, static':<34}{sp.median('conns'):>9.0f}     (3, one per host)  "
          f"{'ok' if conns_ok else 'MISSED'}")
    return ([] if ok else ["static start-up"]) + ([] if conns_ok else ["one connection per host, static"])


def report_trust(subjects: dict[str, Subject]) -> list[str]:
    """The targets of the trusted sets; returns those missed."""
    ref_name = direct_row("pelorn", TEST_CA)
    if ref_name not in subjects:
        return ["the trusted sets (they need the direct mode)"]
    ref = subjects[ref_name]
    missed = []

    def verdict(label: str, ok: bool) -> str:
        if not ok:
            missed.append(label)
        return "ok" if ok else "MISSED"

    print("\nthe trusted sets, direct: pelorn against pelorn trusting the test CA alone"
          "\n(target: at most), and against the floor program with the same set")
    for trusted in (NO_VARIABLE, CERT_DIR, CERT_FILE):
        s, fl = subjects[direct_row("pelorn", trusted)], subjects[direct_row("floor", trusted)]
        label = trusted or "no variable"
        cpu = ratio(s.median("cpu_ms"), ref.median("cpu_ms"))
        rss = ratio(s.median("rss_mib"), ref.median("rss_mib"))
        against_floor = ratio(s.median("cpu_ms"), fl.median("cpu_ms"))
        if trusted == CERT_FILE:
            # The bundle has to be parsed: once.
            print(f"  {label:<16}CPU {cpu:5.2f} x (the bundle)  peak memory {rss:5.2f} x "
                  f"(the bundle)    CPU against the floor {against_floor:5.2f} x")
            continue
        print(f"  {label:<16}CPU {cpu:5.2f} x (<= {TRUST_CPU_TARGET:.1f}) "
              f"{verdict(f'CPU, {label}', cpu <= TRUST_CPU_TARGET):<6} "
              f"peak memory {rss:5.2f} x (<= {TRUST_RSS_TARGET:.2f}) "
              f"{verdict(f'peak memory, {label}', rss <= TRUST_RSS_TARGET):<6} "
              f"CPU against the floor {against_floor:5.2f} x")
    before = subjects.get(direct_row(BEFORE, CERT_FILE))
    s = subjects[direct_row("pelorn", CERT_FILE)]
    if before is None:
        print(f"  {CERT_FILE:<16}CPU against the earlier binary: not measured (no --before)")
    else:
        value = ratio(s.median("cpu_ms"), before.median("cpu_ms"))
        print(f"  {CERT_FILE:<16}CPU against the earlier binary {value:5.2f} x "
              f"(<= {CERT_FILE_BEFORE_TARGET:.2f}) "
              f"{verdict('CPU against the earlier binary, SSL_CERT_FILE', value <= CERT_FILE_BEFORE_TARGET)}")
    pelorn_rows = [x for x in subjects.values() if x.name.startswith("pelorn") and x.requests]
    if any(x.opens is None for x in pelorn_rows):
        print("  CA files: not counted (no strace)")
        missed.append("CA files opened at most once")
        return missed
    bundle_once = s.opens[s.bundle] == 1
    print(f"  {CERT_FILE:<16}the bundle opened {s.opens[s.bundle]} x per run (1)   "
          f"{verdict('the bundle opened once, SSL_CERT_FILE', bundle_once)}")
    worst = max(max(x.opens.values(), default=0) for x in pelorn_rows)
    print(f"  {'CA files':<16}opened at most {worst} x per run, in every pelorn row (1)   "
          f"{verdict('CA files opened at most once', worst <= 1)}")
    return missed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pelorn", required=True, help="the binary to measure")
    parser.add_argument("--before", help="an earlier pelorn binary, measured beside it on the "
                                         "rows of the trusted sets")
    parser.add_argument("--static", help="a statically linked pelorn, measured beside it on the "
                                         "rows of pelorn and pelorn --help")
    parser.add_argument("--emulator", help="the program to run pelorn under (qemu-user)")
    parser.add_argument("--delay-ms", type=float, default=50.0)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    opts = parser.parse_args()
    if opts.runs < 10 or opts.runs > 200 or opts.warmup < 1 or opts.warmup > 20:
        parser.error("--runs must be 10..200 and --warmup 1..20")
    if not 0 <= opts.delay_ms <= 1000:
        parser.error("--delay-ms must be 0..1000")
    pelorn = os.path.abspath(opts.pelorn)
    earlier = os.path.abspath(opts.before) if opts.before else None
    static = os.path.abspath(opts.static) if opts.static else None
    for binary in (pelorn, earlier, static):
        if binary is not None and not os.access(binary, os.X_OK):
            parser.error(f"not an executable: {binary}")
    command = [pelorn]
    if opts.emulator:
        emulator = shutil.which(opts.emulator)
        if emulator is None:
            parser.error(f"not an executable: {opts.emulator}")
        command = [os.path.abspath(emulator), pelorn]

    # A plain kill still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    scratch = tempfile.mkdtemp(prefix="pelorn-bench-")
    bed: Optional[DelayedBed] = None
    direct: Optional[tb.DirectMode] = None
    try:
        measure = build(scratch, "measure", libcurl=False)
        floor = build(scratch, "floor", libcurl=True)
        bed = DelayedBed(scratch, opts.delay_ms / 1000).start()
        proxy = f"http://127.0.0.1:{bed.proxy.port}"
        ca = bed.trusted.ca_file
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        conf = {"HETZNER_TOKEN": bed.token, "HOSTNAME": HOST, "DOMAIN": DOMAIN, "TTL": str(TTL)}
        tls = {"HTTPS_PROXY": proxy, "SSL_CERT_FILE": ca}
        listed = [
            Subject("pelorn", command, base | conf | tls, 9, updated),
            Subject("update.sh", ["/bin/bash", str(HERE / "update.sh"), proxy, ca],
                    base | conf, 9, updated, bundle=ca),
            Subject("floor", [floor], base | conf | tls, 3, untouched),
            Subject("pelorn --help", [*command, "--help"], base | conf | tls, 0, untouched),
            Subject("process start", [floor, "--start"], base | conf | tls, 0, untouched),
        ]
        if static:
            start = build(scratch, "start", libcurl=False, static=True)
            listed += [
                Subject(STATIC, [static], base | conf | tls, 9, updated),
                Subject(STATIC_HELP, [static, "--help"], base | conf | tls, 0, untouched),
                Subject(STATIC_START, [start], base | conf | tls, 0, untouched),
            ]
        why_not = tb.direct_mode_unavailable()
        if why_not is None:
            # As users run it: no proxy variable, no SSL_CERT_FILE, the
            # system store (a copy with the test CA installed).
            direct = tb.DirectMode(bed).__enter__()
            # The system bundle with the test CA appended, and a copy of the
            # system directory with the test CA installed.
            bundle = os.path.join(scratch, "bundle.pem")
            with open(bundle, "wb") as out:
                for part in (SYSTEM_BUNDLE, ca):
                    out.write(pathlib.Path(part).read_bytes().rstrip(b"\n") + b"\n")
            hashed = os.path.join(scratch, "certs")
            shutil.copytree(SYSTEM_STORE, hashed, symlinks=True)
            tb.install_test_ca(hashed, ca)
            trust = {TEST_CA: {"SSL_CERT_FILE": ca}, NO_VARIABLE: {},
                     CERT_FILE: {"SSL_CERT_FILE": bundle}, CERT_DIR: {"SSL_CERT_DIR": hashed}}
            programs = [("pelorn", command, 9, updated), ("floor", [floor], 3, untouched)]
            if earlier:
                programs.append((BEFORE, [earlier], 9, updated))
            for trusted in TRUSTED_SETS:
                for program, argv, requests, check in programs:
                    if program == "floor" and trusted == TEST_CA:
                        continue  # the floor row through the proxy has it
                    listed.append(Subject(direct_row(program, trusted), argv,
                                          base | conf | trust[trusted], requests, check, direct))
        else:
            print(f"bench: no direct rows: {why_not}", flush=True)
        subjects = {s.name: s for s in listed}
        print(f"bench: {opts.warmup} warm-up and {opts.runs} measured rounds of "
              f"{len(subjects)} commands", flush=True)
        for round_no in range(opts.warmup + opts.runs):
            for s in subjects.values():
                sample = run_once(measure, scratch, s, bed)
                if round_no >= opts.warmup:
                    s.samples.append(sample)
        if os.access("/usr/bin/strace", os.X_OK):
            for s in subjects.values():
                count_ca_opens(measure, scratch, s, bed)
        else:
            print("bench: CA file opens not counted: no /usr/bin/strace", flush=True)
        missed = report(subjects, opts.delay_ms, opts.runs, opts.warmup)
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 2
    finally:
        if direct is not None:
            direct.close()
        if bed is not None:
            bed.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    if missed:
        print(f"\nmissed: {', '.join(missed)}")
        return 1 if opts.check else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
