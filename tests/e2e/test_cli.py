"""The command line and the configuration, seen from outside."""

import unittest

from testbed import BedTestCase, run_pelorn

HELP = (
    "Usage: pelorn [options]\n"
    "\n"
    "Environment variables (required):\n"
    "  HETZNER_TOKEN   Hetzner Cloud API Token mit DNS-Schreibrechten\n"
    '  HOSTNAME        Hostname innerhalb der Zone (z. B. "@", "vpn")\n'
    '  DOMAIN          Zonendomain (z. B. "example.com")\n'
    "  TTL             Time-to-live der Records in Sekunden\n"
    "\n"
    "Optionale Environment-Variablen:\n"
    '  LOG_LEVEL       "debug", "info" oder "warn" (Standard: "warn")\n'
    '  DRY_RUN         "true"/"1" für Trockenlauf ohne tatsächliche API-Calls\n'
    "\n"
    "Optionen:\n"
    "  -h, --help      Diese Hilfe anzeigen\n"
    "\n"
).encode("utf-8")

NO_TOKEN = b"configuration error: HETZNER_TOKEN is not set\n"
DRY_RUN_ERROR = 'invalid DRY_RUN "{}" (allowed: true, false, 1, 0, yes, no, on, off)'


class HelpTest(BedTestCase):
    def test_help_anywhere_among_the_arguments(self):
        for args in (["-h"], ["--help"], ["extra", "--help"], ["-H", "x", "-h"],
                     ["--help", "-h"]):
            with self.subTest(args=args):
                self.assertRun(run_pelorn({}, args), 0, out=HELP, err=b"")

    def test_help_comes_before_everything_else(self):
        # With a full configuration, help still ends the run before any request.
        result = self.run_pelorn(self.config(LOG_LEVEL="debug"), ["--help"])
        self.assertRun(result, 0, out=HELP, err=b"")
        self.assertEqual(self.bed.tunnels, [])

    def test_look_alikes_are_not_help(self):
        for args in (["-H"], ["-help"], ["--HELP"], ["--help=x"], ["-h "], [" -h"], ["-hh"],
                     ["help"]):
            with self.subTest(args=args):
                self.assertRun(run_pelorn({}, args), 1, out=b"", err=NO_TOKEN)

    def test_other_arguments_are_ignored(self):
        result = self.run_pelorn(self.config(), ["--verbose", "-x", "vpn"])
        self.assertRun(result, 0, out=b"", err=b"")
        self.assertEqual(self.bed.api.rrset(42, "home", "A"),
                         {"ttl": 300, "values": ["203.0.113.7"]})


class ConfigErrorTest(BedTestCase):
    def test_no_variables_at_all(self):
        self.assertRun(run_pelorn({}), 1, out=b"", err=NO_TOKEN)

    def test_first_failing_check_is_reported(self):
        valid = {"HETZNER_TOKEN": "t", "HOSTNAME": "home", "DOMAIN": "example.com",
                 "TTL": "300"}

        def without(*names, **changes):
            env = {k: v for k, v in valid.items() if k not in names}
            env.update(changes)
            return env

        cases = [
            ("token missing, the rest too", {"LOG_LEVEL": "verbose", "TTL": "0"},
             "HETZNER_TOKEN is not set"),
            ("token blank", without(HETZNER_TOKEN=" \t\r\n\u00a0\u3000"),
             "HETZNER_TOKEN is not set"),
            ("host missing", without("HOSTNAME", "DOMAIN", "TTL"), "HOSTNAME is not set"),
            ("host blank, bad TTL and level", without(HOSTNAME="  ", TTL="x", LOG_LEVEL="x"),
             "HOSTNAME is not set"),
            ("domain missing", without("DOMAIN", TTL="0"), "DOMAIN is not set"),
            ("domain blank", without(DOMAIN="\u2003"), "DOMAIN is not set"),
            ("ttl missing", without("TTL", LOG_LEVEL="verbose"), "TTL is not set"),
            ("ttl missing, domain a single dot", without("TTL", DOMAIN="."), "TTL is not set"),
            ("ttl zero", without(TTL="0"), 'invalid TTL: "0"'),
            ("ttl plus zero", without(TTL="+0"), 'invalid TTL: "+0"'),
            ("ttl minus zero", without(TTL="-0"), 'invalid TTL: "-0"'),
            ("ttl negative", without(TTL="-5"), 'invalid TTL: "-5"'),
            ("ttl sign alone", without(TTL="+"), 'invalid TTL: "+"'),
            ("ttl with unit, trimmed", without(TTL=" 300s "), 'invalid TTL: "300s"'),
            ("ttl exponent", without(TTL="3e2"), 'invalid TTL: "3e2"'),
            ("ttl separator", without(TTL="3_00"), 'invalid TTL: "3_00"'),
            ("ttl hex", without(TTL="0x10"), 'invalid TTL: "0x10"'),
            ("ttl inner tab quoted", without(TTL="3\t0"), 'invalid TTL: "3\\t0"'),
            ("ttl past 64 bits", without(TTL="9223372036854775808"),
             'invalid TTL: "9223372036854775808"'),
            ("ttl invalid before level", without(TTL="0", LOG_LEVEL="verbose"),
             'invalid TTL: "0"'),
            ("level invalid", without(LOG_LEVEL="verbose"),
             'invalid LOG_LEVEL "verbose" (allowed: debug, info, warn)'),
            ("level quoted as given, trimmed", without(LOG_LEVEL=" Verbose\n"),
             'invalid LOG_LEVEL "Verbose" (allowed: debug, info, warn)'),
            ("level invalid before dry run", without(LOG_LEVEL="x", DRY_RUN="x"),
             'invalid LOG_LEVEL "x" (allowed: debug, info, warn)'),
            ("token and token file", without(HETZNER_TOKEN_FILE="/run/secrets/token"),
             "HETZNER_TOKEN and HETZNER_TOKEN_FILE are both set"),
            ("ping URL not https, value not shown", without(PING_URL="http://hc-ping.com/k"),
             "PING_URL is not an https:// URL"),
            ("ping failure URL with credentials",
             without(PING_FAIL_URL="https://u:p@hc-ping.com/k/fail"),
             "PING_FAIL_URL is not an https:// URL"),
            ("dry run before the ping URLs", without(DRY_RUN="maybe", PING_URL="x"),
             DRY_RUN_ERROR.format("maybe")),
        ]
        for name, env, message in cases:
            with self.subTest(name):
                self.assertRun(run_pelorn(env), 1, out=b"",
                               err=f"configuration error: {message}\n".encode())


class DryRunTest(BedTestCase):
    def test_a_value_that_is_no_switch_sends_nothing(self):
        # A mistyped safety switch once made a real run that wrote records.
        for value, shown in (("maybe", "maybe"), ("y", "y"), ("ture", "ture"),
                             (" Truee\n", "Truee"), ("2", "2"), ("tr\u00fce", "tr\u00fce"),
                             ("on\x1b[2J", "on\\x1b[2J")):
            with self.subTest(value=value):
                self.assertRefusedConfiguration(dict(DRY_RUN=value, LOG_LEVEL="debug"),
                                                DRY_RUN_ERROR.format(shown))


# A first run at the info level: both record sets created.
INFO_RUN = (
    b'[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", ttl=300)\n'
    b"[INFO] Using zone example.com (id=42)\n"
    b"[INFO] Creating RRSet home.example.com type A with value 203.0.113.7 (ttl=300)\n"
    b"[INFO] A record for home.example.com set to 203.0.113.7\n"
    b"[INFO] Creating RRSet home.example.com type AAAA with value 2001:db8::7 (ttl=300)\n"
    b"[INFO] AAAA record for home.example.com set to 2001:db8::7\n")


class StartLineTest(BedTestCase):
    def test_start_line_shows_the_normalized_configuration(self):
        cases = [
            ("full name with capitals and dots",
             dict(HOSTNAME="VPN.Example.COM.", DOMAIN="Example.COM."),
             'dry-run=false, hostname="vpn", domain="example.com", ttl=300'),
            ("domain only as suffix of a label",
             dict(HOSTNAME="myexample.com"),
             'dry-run=false, hostname="myexample.com", domain="example.com", ttl=300'),
            ("host is the domain", dict(HOSTNAME="EXAMPLE.com."),
             'dry-run=false, hostname="@", domain="example.com", ttl=300'),
            ("apex", dict(HOSTNAME="@"),
             'dry-run=false, hostname="@", domain="example.com", ttl=300'),
            ("single dot host", dict(HOSTNAME="."),
             'dry-run=false, hostname="@", domain="example.com", ttl=300'),
            ("dry run, ttl with sign and zeros", dict(DRY_RUN=" YES ", TTL=" +0300 "),
             'dry-run=true, hostname="home", domain="example.com", ttl=300'),
            ("largest ttl", dict(DRY_RUN="1", TTL="9223372036854775807"),
             'dry-run=true, hostname="home", domain="example.com", ttl=9223372036854775807'),
            ("dry run off, any case", dict(DRY_RUN=" Off\t"),
             'dry-run=false, hostname="home", domain="example.com", ttl=300'),
            ("dry run no", dict(DRY_RUN="NO"),
             'dry-run=false, hostname="home", domain="example.com", ttl=300'),
            ("dry run empty", dict(DRY_RUN=""),
             'dry-run=false, hostname="home", domain="example.com", ttl=300'),
            ("dry run on", dict(DRY_RUN="on"),
             'dry-run=true, hostname="home", domain="example.com", ttl=300'),
        ]
        for name, changes, shown in cases:
            with self.subTest(name):
                self.bed.reset()
                result = self.run_pelorn(self.config(LOG_LEVEL="info", **changes))
                self.assertRun(result, 0, err=b"")
                first = result.out.split(b"\n")[0].decode()
                self.assertEqual(first, f"[INFO] Starting pelorn ({shown})")

    def test_levels_are_read_without_regard_to_case(self):
        debug_run = INFO_RUN.replace(b"\n[INFO] Using", b"\n[DEBUG] Detected IPv4 203.0.113.7\n"
                                     b"[DEBUG] Detected IPv6 2001:db8::7\n[INFO] Using")
        for level, out in (("INFO", INFO_RUN), (" Debug ", debug_run), ("Warning", b""),
                           ("warn", b""), ("  ", b"")):
            with self.subTest(level=level):
                self.bed.reset()
                result = self.run_pelorn(self.config(LOG_LEVEL=level))
                self.assertRun(result, 0, err=b"", out=out)


if __name__ == "__main__":
    unittest.main()
