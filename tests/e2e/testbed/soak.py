"""The seeded soak: many consecutive runs of the real binary against one
bed, as a timer would make them. Each run draws faults at random for every
request and every CONNECT (delays, error statuses, rate limits, connections
cut before the status line or mid-body, stalled bodies, garbage, cut JSON,
refused or silent tunnels) and, now and then, new record sets (missing,
right, wrong address, wrong TTL, extra records) and new echoed addresses;
otherwise it meets what the run before left. A quarter of the runs are
offered HTTP/2. After a run that met a failure the next one is fault-free
and must repair the record sets.

Every run is held to a model of what the program must do with the answers
it got: which requests it sends and in which order, its exit status, its
last line, and the record sets it leaves. Besides: no write is sent twice,
no address is written that the echo did not give, a family whose lookup
failed keeps its record set as it was, the run ends within 12.5 s, and
each stream holds whole lines of the logger's form, no control byte and
no token.

`python3 -m testbed soak [--runs N] [--seed S] [--jobs J]` (`make soak`):
J streams side by side, stream j with seed S+j and its share of the N
runs, each on a bed of its own; the runs of a stream depend on its seed
only. A violation names the seed and the run that show it again
(`--seed S+j --runs K --jobs 1`), and the soak ends with status 1.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import random
import subprocess
import sys
import time
from typing import Callable, Optional

from .api import change_ttl, create_rrset, echo4_request, echo6_request, get_rrset, set_records
from .api import zones_request
from .bed import ConnectPlan, TestBed
from .messages import Answer, Request, answer
from .names import API_HOST, ECHO4_HOST, ECHO6_HOST
from .program import unsafe_output

# What a request, or the CONNECT before it, comes to for the program.
OK = "ok"          # a good answer, maybe late
FAIL = "fails"     # an answer the program must refuse, or none
LOST = "lost"      # the connection ended before any answer: a GET on a kept
                   # connection may go out once more, a POST never does
FATAL = "fatal"    # holds the run past its deadline
SPENT = "spent"    # a write's success whose body would hold the run to its
                   # deadline: done; what follows fails unless the client
                   # gives up on that body
ABSENT = "absent"  # (model) the next event is not the request planned

ZONE_ID, HOST, DOMAIN, ZONE_TTL = 42, "home", "example.com", 3600
BUDGET = 5.0            # seconds of faults' delays a run may meet at most
RUN_BOUND = 12.5        # seconds a run may take, whatever it met
PAGE_500 = (b"<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n"
            b"<body>\r\n<center><h1>500 Internal Server Error</h1></center>\r\n</body>\r\n"
            b"</html>\r\n")
RATE_LIMITED = (b'{"error":{"code":"rate_limit_exceeded","message":"limit of 3600 requests '
                b'per hour reached","details":null}}')
GARBAGE = [b"HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nok", b"SSH-2.0-OpenSSH_9.2\r\n",
           b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nbroken header line\r\n\r\nok",
           b"\x16\x03\x01\x00\x05hello"]


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str = ""                  # as a report shows it; "" for none
    outcome: str = OK
    cost: float = 0.0               # seconds it holds the run up
    # The answer sent instead of the fake's own (given, or Answer() for a
    # write the fake does not apply).
    answer: Optional[Callable[[Answer], Answer]] = None
    applies: bool = True            # a write: whether the fake applies it
    plan: Optional[ConnectPlan] = None   # a CONNECT: what the proxy does


NO_FAULT = Fault()


@dataclasses.dataclass
class Event:
    host: str
    fault: Fault
    req: Optional[Request] = None   # None: a CONNECT
    reused: bool = False            # the request came on a connection used before

    def show(self) -> str:
        why = f"  <- {self.fault.name}" if self.fault.name else ""
        if self.req is None:
            return f"CONNECT {self.host}:443{why}"
        body = f" {self.req.body.decode('utf-8', 'replace')}" if self.req.body else ""
        kept = ", kept" if self.reused else ""
        return (f"{self.req.method} https://{self.host}{self.req.target}{body}"
                f" (connection {self.req.conn}{kept}){why}")


def _short(rng: random.Random) -> float:
    """A delay: mostly a blink, now and then a second or two."""
    if rng.random() < 0.9:
        return rng.choice([0.02, 0.05, 0.1, 0.2, 0.3])
    return round(rng.uniform(0.8, 2.0), 2)


def _status(status: int, body: bytes, **kw) -> Callable[[Answer], Answer]:
    return lambda _good: answer(status, body, **kw)


class Draw:
    """The faults of one run, drawn in the order the events arrive."""

    def __init__(self, rng: random.Random, faulty: bool, fatal_at: Optional[int]):
        self.rng, self.faulty, self.fatal_at = rng, faulty, fatal_at
        self.left = BUDGET
        self.count = 0

    def _take(self, fault: Fault) -> Fault:
        if fault.cost > self.left:
            return NO_FAULT
        self.left -= fault.cost
        return fault

    def _fatal_now(self) -> bool:
        self.count += 1
        return self.fatal_at is not None and self.count - 1 >= self.fatal_at

    def connect(self, host: str) -> Fault:
        rng = self.rng
        if self._fatal_now() and host == API_HOST:
            self.fatal_at = None
            return Fault("silent tunnel", FATAL, plan=ConnectPlan(silent=True))
        if not self.faulty or rng.random() >= 0.12:
            return NO_FAULT
        kind = rng.choices(["delay", "refused", "silent"], [5, 3, 1 if host != API_HOST else 0])[0]
        if kind == "delay":
            d = _short(rng)
            return self._take(Fault(f"CONNECT answered after {d} s", OK, d,
                                    plan=ConnectPlan(delayed=True, delay=d)))
        if kind == "refused":
            return Fault("CONNECT refused", FAIL, plan=ConnectPlan(refuse=True))
        # An echo's connection that is not up within 4 s counts as no answer.
        return self._take(Fault("silent tunnel", FAIL, 4.5, plan=ConnectPlan(silent=True)))

    def request(self, req: Request) -> Fault:
        rng = self.rng
        if self._fatal_now():
            self.fatal_at = None
            if rng.random() < 0.5:
                return Fault("answer after 12 s", FATAL, 0,
                             lambda good: dataclasses.replace(good, delay=12.0))
            return Fault("body stalled for 12 s", SPENT if req.method == "POST" else FATAL, 0,
                         lambda good: dataclasses.replace(good, stall=(1, 12.0)))
        if not self.faulty or rng.random() >= 0.3:
            return NO_FAULT
        if req.method == "POST":
            return self._take(self._write_fault(rng))
        return self._take(self._read_fault(rng, req.host != API_HOST))

    @staticmethod
    def _common(rng: random.Random) -> dict[str, tuple[int, Callable[[], Fault]]]:
        """The faults every request can meet: (weight, maker)."""
        d = _short(rng)
        return {
            "delay": (5, lambda: Fault(f"answer after {d} s", OK, d,
                                       lambda good: dataclasses.replace(good, delay=d))),
            "500": (1, lambda: Fault("500", FAIL, 0, _status(
                500, PAGE_500, headers=[("Content-Type", "text/html")]), applies=False)),
            "503": (1, lambda: Fault("503", FAIL, 0, _status(
                503, b"", reason="Service Temporarily Unavailable"), applies=False)),
            "429": (1, lambda: Fault("429", FAIL, 0, _status(
                429, RATE_LIMITED, headers=[("Retry-After", "60")]), applies=False)),
            "garbage": (2, lambda: Fault("garbage instead of an answer", LOST, 0,
                                         lambda _g, raw=rng.choice(GARBAGE): Answer(raw=raw),
                                         applies=False)),
        }

    def _read_fault(self, rng: random.Random, echo: bool) -> Fault:
        kinds = self._common(rng)
        s, cut = _short(rng), rng.random()

        def cut_body(good: Answer) -> Answer:
            return dataclasses.replace(good, close_after=int(cut * len(good.body)))

        def stall_body(good: Answer) -> Answer:
            return dataclasses.replace(good, stall=(int(cut * len(good.body)), s))

        def cut_json(good: Answer) -> Answer:
            # Strictly before the closing brace: never whole JSON.
            end = len(good.body.rstrip())
            return dataclasses.replace(good, body=good.body[:1 + int(cut * (end - 2))])

        def cut_text(good: Answer) -> Answer:
            # Up to the first separator: no address in any parser.
            text = good.body.decode()
            sep = ":" if ":" in text else "."
            return dataclasses.replace(good, body=text[:text.index(sep) + 1].encode() + b"\n")

        kinds.update({
            "closed": (2, lambda: Fault("closed before the status line", LOST, 0,
                                        lambda _g: Answer(close_before_status=True))),
            "cut": (2, lambda: Fault("closed mid-body", FAIL, 0, cut_body)),
            "stall": (1, lambda: Fault(f"body stalled for {s} s", FAIL, s, stall_body)),
            "text": (2, lambda: Fault("cut address" if echo else "cut JSON", FAIL, 0,
                                      cut_text if echo else cut_json)),
        })
        return self._pick(rng, kinds)

    def _write_fault(self, rng: random.Random) -> Fault:
        kinds = self._common(rng)
        s, cut, applied = _short(rng), rng.random(), rng.random() < 0.5

        def cut_ok(good: Answer) -> Answer:
            return dataclasses.replace(good, close_after=int(cut * len(good.body)))

        def stall_ok(good: Answer) -> Answer:
            return dataclasses.replace(good, stall=(int(cut * len(good.body)), s))

        kinds.update({
            # The write may or may not have been applied: it is not sent again.
            "closed": (2, lambda: Fault(
                f"closed before the status line ({'applied' if applied else 'not applied'})",
                LOST, 0, lambda _g: Answer(close_before_status=True), applies=applied)),
            "error cut": (1, lambda: Fault("500 closed mid-body", FAIL, 0, _status(
                500, PAGE_500, close_after=20), applies=False)),
            # A write's success status alone says it is done.
            "ok cut": (2, lambda: Fault("success, closed mid-body", OK, 0, cut_ok)),
            "ok stall": (1, lambda: Fault(f"success, body stalled for {s} s", OK, s, stall_ok)),
        })
        return self._pick(rng, kinds)

    @staticmethod
    def _pick(rng: random.Random, kinds: dict) -> Fault:
        names = sorted(kinds)
        name = rng.choices(names, [kinds[n][0] for n in names])[0]
        return kinds[name][1]()


class SoakBed(TestBed):
    """A bed whose answers and tunnels meet the faults of the run's Draw,
    and which logs every CONNECT and request with the fault it met."""

    def reset(self) -> None:
        super().reset()
        with self.lock:
            self.events: list[Event] = []
            self.draw: Optional[Draw] = None

    def connect_plan(self, host: str) -> ConnectPlan:
        fault = self.draw.connect(host) if self.draw else NO_FAULT
        self.events.append(Event(host, fault))
        return fault.plan or ConnectPlan()

    def _answer_for(self, req: Request) -> Answer:
        with self.lock:
            fault = self.draw.request(req) if self.draw else NO_FAULT
            reused = any(e.req is not None and e.req.conn == req.conn for e in self.events)
            self.events.append(Event(req.host, fault, req, reused))
            good = super()._answer_for(req) if fault.applies else Answer()
            return fault.answer(good) if fault.answer else good


# --------------------------------------------------------------------------
# The model


def effective_ttl(rs: Optional[dict]) -> Optional[int]:
    if rs is None:
        return None
    return ZONE_TTL if rs["ttl"] is None else rs["ttl"]


@dataclasses.dataclass
class Verdict:
    code: int = 0
    last_line: Optional[str] = None     # the start of the failure line, when known
    found: dict = dataclasses.field(default_factory=dict)   # family: address found
    fatal: bool = False
    problems: list[str] = dataclasses.field(default_factory=list)


class Walk:
    """Walks the run's events along the requests the program must send."""

    def __init__(self, events: list[Event], verdict: Verdict):
        self.events, self.pos, self.v = events, 0, verdict
        self.spent = False   # a body may have held the run to its deadline

    def _attempt(self, host: str, key: tuple) -> tuple[str, Optional[Event]]:
        while self.pos < len(self.events):
            ev = self.events[self.pos]
            if ev.host != host or (ev.req is not None and ev.req.key() != key):
                return ABSENT, None
            self.pos += 1
            if ev.req is not None or ev.fault.outcome != OK:
                return ev.fault.outcome, ev
        return ABSENT, None

    def request(self, host: str, key: tuple) -> str:
        """What became of the request key: OK, FAIL or FATAL; ABSENT when
        the program did not send it (noted as a problem)."""
        back = self.pos
        out, ev = self._attempt(host, key)
        if out == ABSENT and self.spent:
            # A client that reads a write's answer to its end has no time
            # left; one that gives up on it goes on.
            self.pos = back
            return FAIL
        if out == SPENT:
            self.spent = self.v.fatal = True
            return OK
        if out == LOST:
            back = self.pos
            again, _ = self._attempt(host, key) if key[1] == "GET" else (ABSENT, None)
            if again == ABSENT:
                self.pos = back
                return FAIL
            if ev.req is None or not ev.reused:
                self.v.problems.append(f"sent again, though its connection was not a kept one: "
                                       f"{ev.show()}")
            out = FAIL if again == LOST else again
        if out == ABSENT:
            nxt = self.events[self.pos].show() if self.pos < len(self.events) else "nothing"
            query, body = f"?{key[3]}" if key[3] else "", f" {key[4].decode()}" if key[4] else ""
            self.v.problems.append(f"expected the request {key[1]} https://{key[0]}{key[2]}"
                                   f"{query}{body}, got {nxt}")
        if out == FATAL:
            self.v.fatal = True
        return out

    def rest(self) -> list[Event]:
        return self.events[self.pos:]


def model(run: "RunPlan", events: list[Event]) -> Verdict:
    """The exit status, failure line and families the program must come
    to, given the events of its run; departures from the plan are problems."""
    v = Verdict()
    walk = Walk(events, v)

    def stop(code: int, line: Optional[str]) -> Verdict:
        v.code, v.last_line = code, line
        # A tunnel with no request in it costs a round trip but does no
        # harm: libcurl opens one for its own resend, which is then refused.
        extra = [e for e in walk.rest() if e.req is not None]
        if extra and not v.problems:
            v.problems.append("requests after the end of the run's work: "
                              + "; ".join(e.show() for e in extra))
        return v

    for family, host, key in (("IPv4", ECHO4_HOST, echo4_request()),
                              ("IPv6", ECHO6_HOST, echo6_request())):
        out = walk.request(host, key)
        if out in (ABSENT, FATAL):
            return stop(1, None)
        v.found[family] = out == OK
    if not any(v.found.values()):
        return stop(1, "unable to determine public IPv4 or IPv6 address")
    out = walk.request(API_HOST, zones_request(DOMAIN))
    if out != OK:
        return stop(1, "zone lookup failed: " if out == FAIL else None)
    for rtype, family, value in (("A", "IPv4", run.ipv4), ("AAAA", "IPv6", run.ipv6)):
        if not v.found[family]:
            continue
        failed = f"updating {rtype} record failed: "
        before = run.before.get(rtype)
        steps = [get_rrset(ZONE_ID, HOST, rtype)]
        if before is None:
            steps.append(create_rrset(ZONE_ID, HOST, rtype, run.ttl, value))
        else:
            steps.append(set_records(ZONE_ID, HOST, rtype, value))
            if effective_ttl(before) != run.ttl:
                steps.append(change_ttl(ZONE_ID, HOST, rtype, run.ttl))
        for key in steps:
            out = walk.request(API_HOST, key)
            if out != OK:
                return stop(1, failed if out == FAIL else None)
    return stop(0, None)


# --------------------------------------------------------------------------
# The runs


@dataclasses.dataclass
class RunPlan:
    index: int
    ipv4: str
    ipv6: str
    ttl: int
    log_level: str
    faulty: bool
    repair: bool
    before: dict        # rtype: {"ttl", "values"} or absent
    http2: bool = False  # the server offers h2 first


def _ipv4(rng: random.Random) -> str:
    return f"{rng.choice(['203.0.113', '198.51.100', '192.0.2'])}.{rng.randrange(1, 255)}"


def _ipv6(rng: random.Random) -> str:
    return f"2001:db8:{rng.randrange(0, 0x10000):x}::{rng.randrange(1, 0x10000):x}"


def _draw_rrset(rng: random.Random, address: str, other: str, ttl: int) -> Optional[dict]:
    kind = rng.choice(["missing", "right", "zone TTL", "wrong address", "wrong TTL",
                       "extra records", "no records"])
    if kind == "missing":
        return None
    values = {"wrong address": [other], "extra records": [address, other],
              "no records": []}.get(kind, [address])
    own = {"right": ttl, "zone TTL": None, "wrong TTL": rng.choice([60, 86400])}.get(
        kind, rng.choice([ttl, None, 120]))
    return {"ttl": own, "values": values}


def rrsets_of(bed: SoakBed) -> dict:
    out = {}
    for rtype in ("A", "AAAA"):
        rs = bed.api.rrset(ZONE_ID, HOST, rtype)
        if rs is not None:
            out[rtype] = rs
    return out


class Stream:
    """The consecutive runs of one seed on one bed."""

    def __init__(self, seed: int):
        self.seed = seed
        self.bed = SoakBed().start()
        rng = random.Random(f"{seed}")
        self.ipv4, self.ipv6, self.ttl = _ipv4(rng), _ipv6(rng), 300
        self.rrsets: dict = {}     # the fake's record sets, as the last run left them
        self.repair = False
        self.met_failures = self.failed_runs = 0
        self.slowest = 0.0

    def plan(self, index: int) -> tuple[RunPlan, random.Random, Optional[int]]:
        rng = random.Random(f"{self.seed}:{index}")
        if rng.random() < 0.1:
            self.ipv4 = _ipv4(rng)
        if rng.random() < 0.1:
            self.ipv6 = _ipv6(rng)
        if rng.random() < 0.05:
            self.ttl = 3600 if self.ttl == 300 else 300
        if not self.repair:
            for rtype, address, other in (("A", self.ipv4, _ipv4(rng)),
                                          ("AAAA", self.ipv6, _ipv6(rng))):
                if rng.random() < 0.3:
                    rs = _draw_rrset(rng, address, other, self.ttl)
                    if rs is None:
                        self.rrsets.pop((ZONE_ID, HOST, rtype), None)
                    else:
                        self.rrsets[(ZONE_ID, HOST, rtype)] = {
                            "name": HOST, "type": rtype, "ttl": rs["ttl"],
                            "records": [{"value": x, "comment": None} for x in rs["values"]]}
        faulty = not self.repair and rng.random() >= 0.4
        run = RunPlan(index, self.ipv4, self.ipv6, self.ttl,
                      rng.choice(["warn", "info", "debug"]), faulty, self.repair, {})
        fatal_at = rng.randrange(0, 10) if faulty and rng.random() < 0.01 else None
        run.http2 = rng.random() < 0.25
        return run, rng, fatal_at

    def run(self, index: int) -> list[str]:
        """Makes run index and returns what it did wrong, as report lines."""
        bed = self.bed
        run, rng, fatal_at = self.plan(index)
        bed.reset()
        with bed.lock:
            bed.api.rrsets = self.rrsets
            bed.ipv4_answer, bed.ipv6_answer = f"{run.ipv4}\n", f"{run.ipv6}\n"
            run.before = rrsets_of(bed)
            bed.draw = Draw(rng, run.faulty, fatal_at)
            bed.http2 = run.http2
        env = {"HETZNER_TOKEN": bed.token, "HOSTNAME": HOST, "DOMAIN": DOMAIN,
               "TTL": str(run.ttl), "LOG_LEVEL": run.log_level}
        try:
            result = bed.run_pelorn(env, timeout=20, raw_output="the soak checks the streams")
        except AssertionError as e:
            return self.report(run, [str(e)], None)
        with bed.lock:
            events, after = list(bed.events), rrsets_of(bed)
            requests = bed.requests()
            bed.draw = None
        v = model(run, events)
        problems = list(v.problems) + judge(run, v, result, after, requests, bed.token)
        faults, bed.faults[:] = list(bed.faults), []
        problems += [f"the test bed itself failed: {f}" for f in faults]
        self.slowest = max(self.slowest, result.elapsed)
        met = result.code != 0 or not all(v.found.values())
        self.met_failures += met
        self.failed_runs += result.code != 0
        self.repair = met
        self.rrsets = bed.api.rrsets
        return self.report(run, problems, result, events, after) if problems else []

    def report(self, run: RunPlan, problems: list[str], result, events=(), after=None) -> list[str]:
        lines = [f"soak: seed {self.seed}, run {run.index}: "
                 + ("the fault-free run after a failure: " if run.repair else "")
                 + problems[0]]
        lines += [f"  also: {p}" for p in problems[1:]]
        lines += [f"  shown again by: make soak SEED={self.seed} RUNS={run.index} SOAK_JOBS=1",
                  f"  TTL={run.ttl} LOG_LEVEL={run.log_level}; echo {run.ipv4} {run.ipv6}"
                  + ("; HTTP/2" if run.http2 else ""),
                  f"  record sets before: {run.before}", f"  record sets after:  {after}"]
        lines += [f"  {e.show()}" for e in events]
        if result is not None:
            lines += [f"  exit {result.code} after {result.elapsed:.2f} s",
                      f"  stdout: {result.out!r}", f"  stderr: {result.err!r}"]
        return lines


def judge(run: RunPlan, v: Verdict, result, after: dict, requests: list[Request],
          token: str) -> list[str]:
    """The checks that hold whatever the model says."""
    problems = []
    if result.code != v.code:
        problems.append(f"exit {result.code}, where the answers it got call for {v.code}")
    if result.elapsed > RUN_BOUND:
        problems.append(f"the run took {result.elapsed:.2f} s, more than {RUN_BOUND} s")
    problems += stream_problems(run, v, result, token)
    wanted = {"A": run.ipv4, "AAAA": run.ipv6}
    family = {"A": "IPv4", "AAAA": "IPv6"}
    for rtype in ("A", "AAAA"):
        found = v.found.get(family[rtype])
        if found is False and after.get(rtype) != run.before.get(rtype):
            problems.append(f"the {rtype} record set changed, though its lookup failed")
        if result.code == 0 and found:
            rs = after.get(rtype)
            if rs is None or rs["values"] != [wanted[rtype]] or effective_ttl(rs) != run.ttl:
                problems.append(f"exit 0, but the {rtype} record set is {rs}, not "
                                f"[{wanted[rtype]}] with TTL {run.ttl}")
    seen = set()
    for r in requests:
        if r.method != "POST":
            continue
        if r.key() in seen:
            problems.append(f"a write sent twice: POST {r.target} {r.body!r}")
        seen.add(r.key())
        try:
            values = [x["value"] for x in json.loads(r.body).get("records", [])]
        except (ValueError, AttributeError, TypeError, KeyError):
            problems.append(f"a write whose body is not what the API takes: {r.body!r}")
            continue
        rtype = "AAAA" if "/AAAA/" in r.path or b'"AAAA"' in r.body else "A"
        if any(x != wanted[rtype] for x in values):
            problems.append(f"an address written that the echo did not give: {r.body!r}")
    return problems


def stream_problems(run: RunPlan, v: Verdict, result, token: str) -> list[str]:
    """One event a line in the logger's form, nothing that steers a
    terminal, no token; the failure line last, as the model has it."""
    problems = []
    allowed = {"warn": (), "info": ("[INFO] ",), "debug": ("[INFO] ", "[DEBUG] ")}[run.log_level]
    for name, data in (("stdout", result.out), ("stderr", result.err)):
        if token.encode() in data:
            problems.append(f"the token on {name}")
        if (why := unsafe_output(data)) is not None:
            problems.append(f"{name} holds a {why}")
        if data and not data.endswith(b"\n"):
            problems.append(f"{name} ends inside a line")
    out = result.out.decode("utf-8", "replace").split("\n")[:-1]
    err = result.err.decode("utf-8", "replace").split("\n")[:-1]
    problems += [f"a stdout line not of the form [LEVEL] text at {run.log_level}: {line!r}"
                 for line in out if not line.startswith(allowed) or line.endswith(" ")]
    events = err[:-1] if result.code != 0 else err
    problems += [f"a stderr line not a warning: {line!r}"
                 for line in events if not line.startswith("[WARN] ")]
    if result.code != 0:
        last = err[-1] if err else None
        if last is None or last.startswith("[") or not last:
            problems.append(f"exit {result.code} without a failure line last on stderr")
        elif v.last_line is not None and not last.startswith(v.last_line):
            problems.append(f"the failure line {last!r} does not start {v.last_line!r}")
    if not v.fatal:
        warned = {f for f in ("IPv4", "IPv6")
                  if any(line.startswith(f"[WARN] {f} lookup failed: ") for line in err)}
        failed = {f for f, ok in v.found.items() if not ok}
        if warned != failed:
            problems.append(f"lookup warnings for {sorted(warned)}, failed lookups "
                            f"{sorted(failed)}")
    return problems


# --------------------------------------------------------------------------
# Running


def one_stream(seed: int, runs: int) -> int:
    stream = Stream(seed)
    start = time.monotonic()
    try:
        for index in range(1, runs + 1):
            lines = stream.run(index)
            if lines:
                print("\n".join(lines), flush=True)
                return 1
    finally:
        stream.bed.stop()
    print(f"soak: seed {seed}: {runs} runs passed in {time.monotonic() - start:.0f} s; "
          f"{stream.met_failures} met a failure, {stream.failed_runs} exited 1; the slowest "
          f"took {stream.slowest:.2f} s", flush=True)
    return 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m testbed soak")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--seed", type=int, default=None,
                        help="the first stream's seed (default: a new one, shown)")
    parser.add_argument("--jobs", type=int, default=None,
                        help="streams side by side (default: SOAK_JOBS, else 4)")
    opts = parser.parse_args(argv)
    seed = opts.seed if opts.seed is not None else random.SystemRandom().randrange(1, 10**9)
    jobs = max(1, min(opts.jobs or int(os.environ.get("SOAK_JOBS") or 4), opts.runs))
    if jobs == 1:
        return one_stream(seed, opts.runs)
    print(f"soak: {opts.runs} runs in {jobs} streams, seeds {seed} to {seed + jobs - 1}",
          flush=True)
    start = time.monotonic()
    children = []
    for j in range(jobs):
        share = opts.runs // jobs + (1 if j < opts.runs % jobs else 0)
        children.append(subprocess.Popen(
            [sys.executable, "-m", "testbed", "soak", "--seed", str(seed + j),
             "--runs", str(share), "--jobs", "1"], stdout=subprocess.PIPE))
    failed = 0
    for child in children:
        out, _ = child.communicate()
        sys.stdout.write(out.decode("utf-8", "replace"))
        sys.stdout.flush()
        failed += child.returncode != 0
    verdict = "passed" if not failed else f"FAILED in {failed} of {jobs} streams"
    print(f"soak: {verdict} in {time.monotonic() - start:.0f} s", flush=True)
    return 1 if failed else 0
