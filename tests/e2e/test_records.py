"""Bringing the A and AAAA record sets up to date: which requests a run
makes for each state of the record set, and what it says about them."""

import unittest
from dataclasses import dataclass, field
from typing import Optional

from testbed import (API_HOST, ECHO6_HOST, JSON, BedTestCase, api_error, change_ttl,
                     create_rrset, echo4_request, echo6_request, fields, get_rrset, set_records,
                     zones_request)

VALUES = {"A": "203.0.113.7", "AAAA": "2001:db8::7"}
OLD_VALUES = {"A": "198.51.100.1", "AAAA": "2001:db8::1"}
FQDN = "home.example.com"


@dataclass
class Case:
    name: str
    existing: Optional[tuple]     # (ttl or None, "old" | "new") or None when missing
    zone_ttl: int
    ttl: int                      # the configured TTL
    dry_run: bool
    lines: list                   # per type, {t} {v} {f} filled in
    writes: list = field(default_factory=list)   # "create", "set", "ttl"


CASES = [
    Case("missing", None, 3600, 300, False,
         ["[INFO] Creating RRSet {f} type {t} with value {v} (ttl=300)"], ["create"]),
    Case("missing, dry run", None, 3600, 300, True,
         ["[INFO] Dry-run: would create RRSet {f} type {t} with value {v} (ttl=300)"]),
    Case("zone default equal", (None, "old"), 3600, 3600, False,
         ["[INFO] Updating RRSet {f} type {t} to value {v}",
          "[DEBUG] TTL for {f} type {t} unchanged (3600)"], ["set"]),
    Case("zone default different", (None, "old"), 3600, 300, False,
         ["[INFO] Updating RRSet {f} type {t} to value {v}",
          "[INFO] Changing TTL for {f} type {t} from 3600 to 300"], ["set", "ttl"]),
    Case("own ttl equal, zone default different", (300, "old"), 3600, 300, False,
         ["[INFO] Updating RRSet {f} type {t} to value {v}",
          "[DEBUG] TTL for {f} type {t} unchanged (300)"], ["set"]),
    Case("own ttl different, zone default equal", (60, "old"), 300, 300, False,
         ["[INFO] Updating RRSet {f} type {t} to value {v}",
          "[INFO] Changing TTL for {f} type {t} from 60 to 300"], ["set", "ttl"]),
    Case("already holds the address", (300, "new"), 3600, 300, False,
         ["[INFO] Updating RRSet {f} type {t} to value {v}",
          "[DEBUG] TTL for {f} type {t} unchanged (300)"], ["set"]),
    Case("present, dry run, ttl different", (None, "old"), 3600, 300, True,
         ["[INFO] Dry-run: would update RRSet {f} type {t} to value {v} (ttl=300)",
          "[INFO] Dry-run: would change TTL for {f} type {t} from 3600 to 300"]),
    Case("present, dry run, ttl equal", (300, "old"), 3600, 300, True,
         ["[INFO] Dry-run: would update RRSet {f} type {t} to value {v} (ttl=300)"]),
]

WRITES = {
    "create": lambda c, t: create_rrset(42, "home", t, c.ttl, VALUES[t]),
    "set": lambda c, t: set_records(42, "home", t, VALUES[t]),
    "ttl": lambda c, t: change_ttl(42, "home", t, c.ttl),
}


class UpsertTest(BedTestCase):
    def test_requests_and_lines_for_each_state(self):
        for c in CASES:
            with self.subTest(c.name):
                self.bed.reset()
                self.bed.api.zones[42]["ttl"] = c.zone_ttl
                before = {}
                for t in ("A", "AAAA"):
                    if c.existing is not None:
                        ttl, which = c.existing
                        value = VALUES[t] if which == "new" else OLD_VALUES[t]
                        self.bed.api.add_rrset(42, "home", t, [value], ttl=ttl)
                    before[t] = self.bed.api.rrset(42, "home", t)

                env = self.config(LOG_LEVEL="debug", TTL=str(c.ttl),
                                  DRY_RUN="true" if c.dry_run else None)
                result = self.run_pelorn(env)

                want_out = [
                    f'[INFO] Starting pelorn (dry-run={str(c.dry_run).lower()}, '
                    f'hostname="home", domain="example.com", ttl={c.ttl})',
                    "[DEBUG] Detected IPv4 203.0.113.7",
                    "[DEBUG] Detected IPv6 2001:db8::7",
                    "[INFO] Using zone example.com (id=42)"]
                want_requests = [echo4_request(), echo6_request(), zones_request("example.com")]
                for t in ("A", "AAAA"):
                    want_out += [line.format(f=FQDN, t=t, v=VALUES[t]) for line in c.lines]
                    want_out.append(f"[INFO] {t} record for {FQDN} set to {VALUES[t]}")
                    want_requests.append(get_rrset(42, "home", t))
                    want_requests += [WRITES[w](c, t) for w in c.writes]
                self.assertRun(result, 0, err=b"",
                               out="".join(line + "\n" for line in want_out).encode())
                self.assertRequests(want_requests)

                for t in ("A", "AAAA"):
                    after = self.bed.api.rrset(42, "home", t)
                    if c.dry_run:
                        self.assertEqual(after, before[t])
                    else:
                        self.assertEqual(after["values"], [VALUES[t]])
                        changed = "create" in c.writes or "ttl" in c.writes
                        self.assertEqual(after["ttl"], c.ttl if changed else c.existing[0])

    def test_full_run_at_info(self):
        self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1", "198.51.100.2"])
        result = self.run_pelorn(self.config(LOG_LEVEL="info"))
        self.assertRun(result, 0, err=b"", out=(
            b'[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", '
            b'ttl=300)\n'
            b"[INFO] Using zone example.com (id=42)\n"
            b"[INFO] Updating RRSet home.example.com type A to value 203.0.113.7\n"
            b"[INFO] Changing TTL for home.example.com type A from 3600 to 300\n"
            b"[INFO] A record for home.example.com set to 203.0.113.7\n"
            b"[INFO] Creating RRSet home.example.com type AAAA with value 2001:db8::7 (ttl=300)\n"
            b"[INFO] AAAA record for home.example.com set to 2001:db8::7\n"))
        self.assertRequests([
            ("api.ipify.org", "GET", "/", "format=text", b"", fields(credential=False)),
            ("api6.ipify.org", "GET", "/", "format=text", b"", fields(credential=False)),
            (API_HOST, "GET", "/v1/zones", "name=example.com", b"", fields()),
            (API_HOST, "GET", "/v1/zones/42/rrsets", "name=home&type=A", b"", fields()),
            (API_HOST, "POST", "/v1/zones/42/rrsets/home/A/actions/set_records", "",
             b'{"records":[{"value":"203.0.113.7"}]}', fields(JSON)),
            (API_HOST, "POST", "/v1/zones/42/rrsets/home/A/actions/change_ttl", "",
             b'{"ttl":300}', fields(JSON)),
            (API_HOST, "GET", "/v1/zones/42/rrsets", "name=home&type=AAAA", b"", fields()),
            (API_HOST, "POST", "/v1/zones/42/rrsets", "",
             b'{"name":"home","type":"AAAA","ttl":300,"records":[{"value":"2001:db8::7"}]}',
             fields(JSON)),
        ])
        self.assertEqual(self.bed.api.rrset(42, "home", "A"),
                         {"ttl": 300, "values": ["203.0.113.7"]})
        self.assertEqual(self.bed.api.rrset(42, "home", "AAAA"),
                         {"ttl": 300, "values": ["2001:db8::7"]})

    def test_clean_run_at_the_default_level_prints_nothing(self):
        self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"], ttl=60)
        result = self.run_pelorn(self.config())
        self.assertRun(result, 0, out=b"", err=b"")
        self.assertEqual(len(self.bed.requests()), 8)

    def test_names_in_log_lines(self):
        cases = [
            ("apex", "@", "@", "example.com"),
            ("domain as host", "Example.COM.", "@", "example.com"),
            ("named host", "VPN", "vpn", "vpn.example.com"),
            ("full name", "vpn.example.com.", "vpn", "vpn.example.com"),
            ("two labels", "a.B", "a.b", "a.b.example.com"),
        ]
        for name, host, rrset, fqdn in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.override(ECHO6_HOST, status=404)
                result = self.run_pelorn(self.config(LOG_LEVEL="info", HOSTNAME=host))
                self.assertRun(result, 0, out=[
                    f'[INFO] Starting pelorn (dry-run=false, hostname="{rrset}", '
                    'domain="example.com", ttl=300)',
                    "[INFO] Using zone example.com (id=42)",
                    f"[INFO] Creating RRSet {fqdn} type A with value 203.0.113.7 (ttl=300)",
                    f"[INFO] A record for {fqdn} set to 203.0.113.7"],
                    err=b"[WARN] IPv6 lookup failed: unexpected status 404 Not Found: \n")
                query_name = "%40" if rrset == "@" else rrset
                self.assertEqual([r.key() for r in self.bed.requests()][3:], [
                    get_rrset(42, query_name, "A"),
                    create_rrset(42, rrset, "A", 300, "203.0.113.7")])

    def test_missing_ipv6_leaves_aaaa_untouched(self):
        self.bed.api.add_rrset(42, "home", "AAAA", ["2001:db8::1"], ttl=60)
        self.bed.override(ECHO6_HOST, status=500, body=b"")
        result = self.run_pelorn(self.config(LOG_LEVEL="info"))
        self.assertRun(result, 0, err=(
            b"[WARN] IPv6 lookup failed: unexpected status 500 Internal Server Error: \n"), out=[
            '[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", '
            'ttl=300)',
            "[INFO] Using zone example.com (id=42)",
            "[INFO] Creating RRSet home.example.com type A with value 203.0.113.7 (ttl=300)",
            "[INFO] A record for home.example.com set to 203.0.113.7"])
        self.assertRequests([echo4_request(), echo6_request(), zones_request("example.com"),
                             get_rrset(42, "home", "A"),
                             create_rrset(42, "home", "A", 300, "203.0.113.7")])
        self.assertEqual(self.bed.api.rrset(42, "home", "AAAA"),
                         {"ttl": 60, "values": ["2001:db8::1"]})


class FailureTest(BedTestCase):
    def test_first_failure_ends_the_run(self):
        server_error = (b'{"error":{"code":"server_error","message":"boom","details":null}}')
        invalid = (b'{"error":{"code":"invalid_input","message":"bad ttl","details":null}}')
        forbidden = (b'{"error":{"code":"forbidden","message":"no","details":null}}')
        a_read = get_rrset(42, "home", "A")
        a_set = set_records(42, "home", "A", "203.0.113.7")
        a_ttl = change_ttl(42, "home", "A", 300)
        start = [echo4_request(), echo6_request(), zones_request("example.com")]
        cases = [
            ("set records on A", "/v1/zones/42/rrsets/home/A/actions/set_records", "POST",
             api_error(500, "server_error", "boom"), False,
             b"updating A record failed: set rrset records failed with "
             b"500 Internal Server Error: " + server_error,
             "[INFO] Updating RRSet home.example.com type A to value 203.0.113.7",
             start + [a_read, a_set]),
            ("change ttl on A after set records", "/v1/zones/42/rrsets/home/A/actions/change_ttl",
             "POST", api_error(422, "invalid_input", "bad ttl"), False,
             b"updating A record failed: change rrset ttl failed with "
             b"422 Unprocessable Entity: " + invalid,
             "[INFO] Changing TTL for home.example.com type A from 3600 to 300",
             start + [a_read, a_set, a_ttl]),
            ("read in dry run", "/v1/zones/42/rrsets", "GET",
             api_error(500, "server_error", "boom"), True,
             b"updating A record failed: rrset lookup failed with "
             b"500 Internal Server Error: " + server_error,
             "[INFO] Using zone example.com (id=42)",
             start + [a_read]),
            ("create on AAAA after A succeeded", "/v1/zones/42/rrsets", "POST",
             api_error(403, "forbidden", "no"), False,
             b"updating AAAA record failed: create rrset failed with 403 Forbidden: " + forbidden,
             "[INFO] Creating RRSet home.example.com type AAAA with value 2001:db8::7 (ttl=300)",
             start + [a_read, a_set, a_ttl, get_rrset(42, "home", "AAAA"),
                      create_rrset(42, "home", "AAAA", 300, "2001:db8::7")]),
        ]
        for name, path, method, ans, dry_run, err, last_line, requests in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])
                self.bed.override(API_HOST, method, lambda r, p=path: r.path == p, ans=ans)
                env = self.config(LOG_LEVEL="info", DRY_RUN="1" if dry_run else None)
                result = self.run_pelorn(env)
                self.assertRun(result, 1, err=err + b"\n")
                # The line announcing a write comes before the write is tried.
                self.assertEqual(result.out.decode().splitlines()[-1], last_line)
                self.assertRequests(requests)


if __name__ == "__main__":
    unittest.main()
