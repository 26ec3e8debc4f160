"""International names: the API knows a zone and its record sets only by
their ASCII form (A-labels), so every request carries that form, while the
run's own lines show the names as they were given."""

import unittest

from testbed import (BedTestCase, change_ttl, create_rrset, echo4_request, echo6_request,
                     get_rrset, set_records, zones_request)

IPV4, IPV6 = "203.0.113.7", "2001:db8::7"
ZONE_ID, ZONE = 7, "xn--mnchen-3ya.de"      # münchen.de
HOST = "xn--bcher-kva"                      # bücher


class UnicodeZoneTest(BedTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.bed.api.add_zone(ZONE_ID, ZONE, 3600)

    def run_in_zone(self, **changes):
        env = self.config(HOSTNAME="B\u00fccher", DOMAIN="M\u00fcnchen.de", LOG_LEVEL="info")
        env.update(changes)
        return self.run_pelorn(env)

    def test_first_run_creates_both_record_sets(self):
        result = self.run_in_zone()
        self.assertRun(result, 0, err=b"", out=(
            '[INFO] Starting pelorn (dry-run=false, hostname="b\u00fccher", '
            'domain="m\u00fcnchen.de", ttl=300)\n'
            f"[INFO] Using zone {ZONE} (id={ZONE_ID})\n"
            f"[INFO] Creating RRSet b\u00fccher.m\u00fcnchen.de type A with value {IPV4} (ttl=300)\n"
            f"[INFO] A record for b\u00fccher.m\u00fcnchen.de set to {IPV4}\n"
            f"[INFO] Creating RRSet b\u00fccher.m\u00fcnchen.de type AAAA with value {IPV6} "
            "(ttl=300)\n"
            f"[INFO] AAAA record for b\u00fccher.m\u00fcnchen.de set to {IPV6}\n").encode())
        self.assertRequests([
            echo4_request(), echo6_request(), zones_request(ZONE),
            get_rrset(ZONE_ID, HOST, "A"), create_rrset(ZONE_ID, HOST, "A", 300, IPV4),
            get_rrset(ZONE_ID, HOST, "AAAA"), create_rrset(ZONE_ID, HOST, "AAAA", 300, IPV6)])
        self.assertEqual(self.bed.api.rrset(ZONE_ID, HOST, "A"), {"ttl": 300, "values": [IPV4]})
        self.assertEqual(self.bed.api.rrset(ZONE_ID, HOST, "AAAA"),
                         {"ttl": 300, "values": [IPV6]})

    def test_update_and_dry_run(self):
        # The host in full and in the other form: the zone's part is removed
        # all the same.
        for name, host, dry_run, lines, writes in [
            ("update", "B\u00fccher.xn--mnchen-3ya.de.", False,
             ["[INFO] Updating RRSet b\u00fccher.m\u00fcnchen.de type A to value 203.0.113.7",
              "[INFO] Changing TTL for b\u00fccher.m\u00fcnchen.de type A from 3600 to 300",
              "[INFO] A record for b\u00fccher.m\u00fcnchen.de set to 203.0.113.7"],
             [set_records(ZONE_ID, HOST, "A", IPV4), change_ttl(ZONE_ID, HOST, "A", 300)]),
            ("dry run", "xn--bcher-kva.M\u00fcnchen.DE", True,
             ["[INFO] Dry-run: would update RRSet xn--bcher-kva.m\u00fcnchen.de type A to value "
              "203.0.113.7 (ttl=300)",
              "[INFO] Dry-run: would change TTL for xn--bcher-kva.m\u00fcnchen.de type A from "
              "3600 to 300",
              "[INFO] A record for xn--bcher-kva.m\u00fcnchen.de set to 203.0.113.7"],
             []),
        ]:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.add_zone(ZONE_ID, ZONE, 3600)
                self.bed.api.add_rrset(ZONE_ID, HOST, "A", ["198.51.100.1"])
                self.bed.override("api6.ipify.org", status=404)
                result = self.run_in_zone(HOSTNAME=host, DRY_RUN="1" if dry_run else None)
                self.assertRun(result, 0)
                self.assertEqual(result.out.decode().splitlines()[2:], lines)
                self.assertRequests([echo4_request(), echo6_request(), zones_request(ZONE),
                                     get_rrset(ZONE_ID, HOST, "A")] + writes)
                self.assertEqual(self.bed.api.rrset(ZONE_ID, HOST, "A"),
                                 {"ttl": None if dry_run else 300,
                                  "values": ["198.51.100.1" if dry_run else IPV4]})

    def test_apex(self):
        self.bed.api.add_rrset(ZONE_ID, "@", "A", ["198.51.100.1"], ttl=300)
        self.bed.override("api6.ipify.org", status=404)
        result = self.run_in_zone(HOSTNAME="xn--mnchen-3ya.de", DOMAIN="M\u00fcnchen.de.")
        self.assertRun(result, 0)
        lines = result.out.decode().splitlines()
        self.assertEqual(lines[0], '[INFO] Starting pelorn (dry-run=false, hostname="@", '
                                   'domain="m\u00fcnchen.de", ttl=300)')
        self.assertEqual(lines[2:], [
            "[INFO] Updating RRSet m\u00fcnchen.de type A to value 203.0.113.7",
            "[INFO] A record for m\u00fcnchen.de set to 203.0.113.7"])
        self.assertRequests([echo4_request(), echo6_request(), zones_request(ZONE),
                             get_rrset(ZONE_ID, "%40", "A"), set_records(ZONE_ID, "@", "A", IPV4)])


class ConversionTest(BedTestCase):
    def test_names_sent_in_ascii_form(self):
        for name, host, given, sent in [
            ("sharp s", "Stra\u00dfe", "stra\u00dfe", "xn--strae-oqa"),
            ("capital sharp s", "STRA\u1e9eE", "stra\u00dfe", "xn--strae-oqa"),
            ("capital sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3", "xn--pxavbq"),
            ("mixed labels", "xn--bcher-kva.M\u00fcnchen", "xn--bcher-kva.m\u00fcnchen",
             "xn--bcher-kva.xn--mnchen-3ya"),
        ]:
            with self.subTest(name):
                self.bed.reset()
                self.bed.override("api6.ipify.org", status=404)
                result = self.run_pelorn(self.config(HOSTNAME=host, LOG_LEVEL="info"))
                self.assertRun(result, 0)
                self.assertEqual(result.out.decode().splitlines()[0],
                                 f'[INFO] Starting pelorn (dry-run=false, hostname="{given}", '
                                 'domain="example.com", ttl=300)')
                self.assertRequests([echo4_request(), echo6_request(),
                                     zones_request("example.com"), get_rrset(42, sent, "A"),
                                     create_rrset(42, sent, "A", 300, IPV4)])

    def test_name_without_ascii_form_is_a_configuration_error(self):
        for changes, message in [
            ({"HOSTNAME": " -B\u00fccher "},
             'HOSTNAME "-B\u00fccher" is not a valid international name: '
             "a label has a hyphen where none is allowed"),
            ({"HOSTNAME": "www", "DOMAIN": "m\u00fcnchen\u3002de"},
             'DOMAIN "m\u00fcnchen\u3002de" is not a valid international name: '
             "a character in it stands for a dot"),
        ]:
            with self.subTest(message):
                self.assertRefusedConfiguration(changes, message)


if __name__ == "__main__":
    unittest.main()
