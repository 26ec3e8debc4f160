"""The DNS API conversation: the zone lookup, record set reads and writes,
their status handling and the headers every request carries."""

import unittest

from testbed import (API_HOST, ECHO6_HOST, JSON, BedTestCase, answer, api_error, change_ttl,
                     create_rrset, echo4_request, echo6_request, fields, get_rrset,
                     pelorn_version, set_records, zones_request)


def is_zones_query(req):
    return req.path == "/v1/zones"


def zone_json(zone_id, name, ttl=3600):
    return {"id": zone_id, "name": name, "ttl": ttl, "mode": "primary", "status": "ok"}


UNAUTHORIZED = b'{"error":{"code":"unauthorized","message":"unable to authenticate","details":null}}'


class ZoneLookupTest(BedTestCase):
    def test_second_zone_matches_in_other_letter_case(self):
        self.bed.override(API_HOST, "GET", is_zones_query, body={
            "zones": [zone_json(7, "example.org"), zone_json(42, "EXAMPLE.com")],
            "meta": {"pagination": {"page": 1, "total_entries": 2}}})
        result = self.run_pelorn(self.config(LOG_LEVEL="info"))
        self.assertRun(result, 0, err=b"", out=(
            b'[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", '
            b'ttl=300)\n'
            b"[INFO] Using zone EXAMPLE.com (id=42)\n"
            b"[INFO] Creating RRSet home.example.com type A with value 203.0.113.7 (ttl=300)\n"
            b"[INFO] A record for home.example.com set to 203.0.113.7\n"
            b"[INFO] Creating RRSet home.example.com type AAAA with value 2001:db8::7 (ttl=300)\n"
            b"[INFO] AAAA record for home.example.com set to 2001:db8::7\n"))
        self.assertEqual(self.bed.api.rrset(42, "home", "A"),
                         {"ttl": 300, "values": ["203.0.113.7"]})

    def test_zone_line_at_info(self):
        self.bed.api.zones.clear()
        self.bed.api.add_zone(9001, "example.com", 600)
        result = self.run_pelorn(self.config(LOG_LEVEL="info"))
        self.assertRun(result, 0, err=b"")
        self.assertEqual(result.out.split(b"\n")[1:2], [b"[INFO] Using zone example.com (id=9001)"])
        self.assertEqual(self.bed.requests()[3].key(), get_rrset(9001, "home", "A"))

    def test_zone_not_found(self):
        cases = [
            ("no such zone at the API", None),
            ("empty list", {"zones": [], "meta": {}}),
            ("no zones key", {"meta": {"pagination": {"total_entries": 0}}}),
            ("null body", b"null"),
            ("empty object", b"{}"),
            ("name with a trailing dot", {"zones": [zone_json(42, "example.com.")]}),
            ("other zones only", {"zones": [zone_json(1, "example.org"),
                                            zone_json(2, "sub.example.com")]}),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.bed.reset()
                if body is None:
                    self.bed.api.zones.clear()
                else:
                    self.bed.override(API_HOST, "GET", is_zones_query, body=body)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 1, out=b"",
                               err=b'zone lookup failed: zone "example.com" not found\n')
                self.assertRequests([echo4_request(), echo6_request(),
                                     zones_request("example.com")])

    def test_undecodable_zone_answers(self):
        cases = [
            ("string id in another zone", b'{"zones":[{"id":"7","name":"example.org"},'
                                          b'{"id":42,"name":"example.com","ttl":3600}]}',
             b"cannot decode string into zones[0].id (integer)"),
            ("fractional ttl", b'{"zones":[{"id":42,"name":"example.com","ttl":1.5}]}',
             b"cannot decode number 1.5 into zones[0].ttl (integer)"),
            ("empty body", b"", b"unexpected end of JSON input"),
            ("cut short", b'{"zones":[{"id":42,', b"unexpected end of JSON input"),
            ("array", b"[]", b"cannot decode array into response (object)"),
        ]
        for name, body, why in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.override(API_HOST, "GET", is_zones_query, body=body)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 1, out=b"", err=b"zone lookup failed: " + why + b"\n")
                self.assertEqual(len(self.bed.requests()), 3)

    def test_wrong_token(self):
        self.bed.api.token = "the-right-one"
        result = self.run_pelorn(self.config(HETZNER_TOKEN="a-wrong-one"))
        self.assertRun(result, 1, out=b"", err=(
            b"zone lookup failed: zones query failed with 401 Unauthorized: "
            + UNAUTHORIZED + b"\n"))

    def test_error_answers_quoted(self):
        cases = [
            ("custom reason phrase",
             api_error(403, "forbidden", "insufficient permissions", reason="Go Away  Now"),
             b"403 Go Away  Now", b'{"error":{"code":"forbidden","message":"insufficient '
                                  b'permissions","details":null}}'),
            ("body trimmed", answer(500, b" \r\n\tserver on fire \n\n"),
             b"500 Internal Server Error", b"server on fire"),
            ("body cut at 2048 bytes, then trimmed", answer(502, b"x" * 2047 + b" " + b"y" * 99),
             b"502 Bad Gateway", b"x" * 2047),
            ("empty body", answer(429), b"429 Too Many Requests", b""),
        ]
        for name, ans, status, quoted in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.override(API_HOST, "GET", is_zones_query, ans=ans)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 1, out=b"", err=(
                    b"zone lookup failed: zones query failed with " + status + b": "
                    + quoted + b"\n"))

    def test_domain_is_query_escaped(self):
        result = self.run_pelorn(self.config(DOMAIN="Shop & Test.example."))
        self.assertRun(result, 1, out=b"",
                       err=b'zone lookup failed: zone "shop & test.example" not found\n')
        self.assertRequests([echo4_request(), echo6_request(),
                             zones_request("shop+%26+test.example")])


class RRSetStatusTest(BedTestCase):
    def test_apex_in_query_and_path(self):
        self.bed.api.add_rrset(42, "@", "A", ["198.51.100.1"], ttl=300)
        self.bed.api.add_rrset(42, "@", "AAAA", ["2001:db8::1"], ttl=300)
        result = self.run_pelorn(self.config(HOSTNAME="@"))
        self.assertRun(result, 0, out=b"", err=b"")
        self.assertRequests([
            echo4_request(), echo6_request(), zones_request("example.com"),
            (API_HOST, "GET", "/v1/zones/42/rrsets", "name=%40&type=A", b"", fields()),
            (API_HOST, "POST", "/v1/zones/42/rrsets/@/A/actions/set_records", "",
             b'{"records":[{"value":"203.0.113.7"}]}', fields(JSON)),
            (API_HOST, "GET", "/v1/zones/42/rrsets", "name=%40&type=AAAA", b"", fields()),
            (API_HOST, "POST", "/v1/zones/42/rrsets/@/AAAA/actions/set_records", "",
             b'{"records":[{"value":"2001:db8::7"}]}', fields(JSON)),
        ])
        self.assertEqual(self.bed.api.rrset(42, "@", "A"), {"ttl": 300, "values": ["203.0.113.7"]})

    def test_lookup_answers_other_than_200_are_errors(self):
        not_found = (b'{"error":{"code":"not_found","message":"rrset not found",'
                     b'"details":null}}')
        cases = [
            ("404", api_error(404, "not_found", "rrset not found"),
             b"rrset lookup failed with 404 Not Found: " + not_found),
            ("204", answer(204), b"rrset lookup failed with 204 No Content: "),
            ("201 with a list", answer(201, {"rrsets": []}),
             b'rrset lookup failed with 201 Created: {"rrsets":[]}'),
        ]
        for name, ans, message in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.override(API_HOST, "GET", "/v1/zones/42/rrsets", ans=ans)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 1, out=b"",
                               err=b"updating A record failed: " + message + b"\n")
                self.assertRequests([echo4_request(), echo6_request(),
                                     zones_request("example.com"), get_rrset(42, "home", "A")])

    def test_lookup_answer_shapes(self):
        rrset = {"id": "home/A", "name": "home", "type": "A", "records": [{"value": "1.1.1.1"}]}
        cases = [
            ("empty list means missing", {"rrsets": []}, "create"),
            ("null list means missing", {"rrsets": None}, "create"),
            ("no list means missing", {"meta": {}}, "create"),
            ("first of two counts", {"rrsets": [dict(rrset, ttl=300), dict(rrset, ttl=60)]},
             "set"),
            ("not compared with the name asked for",
             {"rrsets": [dict(rrset, name="other", type="AAAA", ttl=300)]}, "set"),
            ("ttl 0 is a ttl", {"rrsets": [dict(rrset, ttl=0)]}, "set+ttl"),
        ]
        for name, body, writes in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.add_rrset(42, "home", "A", ["1.1.1.1"], ttl=300)
                self.bed.override(ECHO6_HOST, status=404)
                self.bed.override(API_HOST, "GET", "/v1/zones/42/rrsets", body=body)
                self.bed.override(API_HOST, "POST", lambda r: r.path == "/v1/zones/42/rrsets",
                                  status=201, body={"rrset": {}, "action": {}})
                result = self.run_pelorn(self.config())
                self.assertRun(result, 0, out=b"",
                               err=b"[WARN] IPv6 lookup failed: unexpected status 404 Not Found: \n")
                want = {"create": [create_rrset(42, "home", "A", 300, "203.0.113.7")],
                        "set": [set_records(42, "home", "A", "203.0.113.7")],
                        "set+ttl": [set_records(42, "home", "A", "203.0.113.7"),
                                    change_ttl(42, "home", "A", 300)]}[writes]
                self.assertEqual([r.key() for r in self.bed.requests()][4:], want)

    def test_undecodable_lookup_answers(self):
        cases = [
            ("numeric id", b'{"rrsets":[{"id":7,"name":"home","type":"A","ttl":300}]}',
             b"cannot decode number into rrsets[0].id (string)"),
            ("string ttl", b'{"rrsets":[{"id":"home/A","name":"home","type":"A","ttl":"300"}]}',
             b"cannot decode string into rrsets[0].ttl (integer)"),
            ("numeric value",
             b'{"rrsets":[{"id":"home/A","records":[{"value":1}]}]}',
             b"cannot decode number into rrsets[0].records[0].value (string)"),
            ("cut short", b'{"rrsets":[{"id":"home/A"', b"unexpected end of JSON input"),
        ]
        for name, body, why in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.override(API_HOST, "GET", "/v1/zones/42/rrsets", body=body)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 1, out=b"",
                               err=b"updating A record failed: " + why + b"\n")
                self.assertEqual(len(self.bed.requests()), 4)

    def test_create_answered_200_fails(self):
        self.bed.override(API_HOST, "POST", "/v1/zones/42/rrsets", status=200,
                          body=b'{"rrset":{"id":"home/A"}}\n')
        result = self.run_pelorn(self.config())
        self.assertRun(result, 1, out=b"", err=(
            b'updating A record failed: create rrset failed with 200 OK: {"rrset":{"id":"home/A"}}\n'))
        self.assertRequests([echo4_request(), echo6_request(), zones_request("example.com"),
                             get_rrset(42, "home", "A"),
                             create_rrset(42, "home", "A", 300, "203.0.113.7")])

    def test_create_conflict_is_quoted(self):
        # The lookup says missing, but the create finds it there.
        self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])
        self.bed.override(API_HOST, "GET", "/v1/zones/42/rrsets", body={"rrsets": []})
        result = self.run_pelorn(self.config())
        self.assertRun(result, 1, out=b"", err=(
            b"updating A record failed: create rrset failed with 409 Conflict: "
            b'{"error":{"code":"uniqueness_error","message":"rrset already exists",'
            b'"details":null}}\n'))

    def test_actions_answered_204_succeed(self):
        self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"], ttl=60)
        self.bed.api.add_rrset(42, "home", "AAAA", ["2001:db8::1"], ttl=60)
        self.bed.override(API_HOST, "POST", lambda r: "/actions/" in r.path, status=204)
        result = self.run_pelorn(self.config(LOG_LEVEL="info"))
        self.assertRun(result, 0, err=b"", out=(
            b'[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", '
            b'ttl=300)\n'
            b"[INFO] Using zone example.com (id=42)\n"
            b"[INFO] Updating RRSet home.example.com type A to value 203.0.113.7\n"
            b"[INFO] Changing TTL for home.example.com type A from 60 to 300\n"
            b"[INFO] A record for home.example.com set to 203.0.113.7\n"
            b"[INFO] Updating RRSet home.example.com type AAAA to value 2001:db8::7\n"
            b"[INFO] Changing TTL for home.example.com type AAAA from 60 to 300\n"
            b"[INFO] AAAA record for home.example.com set to 2001:db8::7\n"))
        self.assertEqual([r.key() for r in self.bed.requests()][3:], [
            get_rrset(42, "home", "A"), set_records(42, "home", "A", "203.0.113.7"),
            change_ttl(42, "home", "A", 300),
            get_rrset(42, "home", "AAAA"), set_records(42, "home", "AAAA", "2001:db8::7"),
            change_ttl(42, "home", "AAAA", 300)])


class HeaderTest(BedTestCase):
    # Only these may appear; what the HTTP client adds by itself is among them.
    ALLOWED = {"host", "user-agent", "accept", "accept-encoding", "authorization",
               "content-type", "content-length"}

    def test_headers_of_every_request(self):
        self.bed.api.token = "tok-123/+="
        self.bed.api.add_rrset(42, "home", "AAAA", ["2001:db8::1"])
        result = self.run_pelorn(self.config(HETZNER_TOKEN="  tok-123/+=  "))
        self.assertRun(result, 0, out=b"", err=b"")
        requests = self.bed.requests()
        self.assertEqual([(r.host, r.method) for r in requests], [
            ("api.ipify.org", "GET"), ("api6.ipify.org", "GET"),
            (API_HOST, "GET"), (API_HOST, "GET"), (API_HOST, "POST"),
            (API_HOST, "GET"), (API_HOST, "POST"), (API_HOST, "POST")])
        for i, r in enumerate(requests):
            with self.subTest(request=i, host=r.host, method=r.method, path=r.path):
                names = [n.lower() for n, _ in r.headers]
                self.assertLessEqual(set(names), self.ALLOWED, r.headers)
                self.assertEqual(len(names), len(set(names)), r.headers)
                self.assertEqual(r.header_values("Host"), [r.host])
                self.assertEqual(r.header_values("User-Agent"), [f"pelorn/{pelorn_version()}"])
                self.assertEqual(r.header_values("Authorization"),
                                 ["Bearer tok-123/+="] if r.host == API_HOST else [])
                if r.method == "POST":
                    self.assertEqual(r.header_values("Content-Type"), ["application/json"])
                    self.assertEqual(r.header_values("Content-Length"), [str(len(r.body))])
                else:
                    self.assertEqual(r.header_values("Content-Type"), [])
                    self.assertEqual(r.body, b"")


class ZoneStageDeadlineTest(BedTestCase):
    def test_deadline_passing_during_ipv6_lookup_fails_the_zone_lookup_at_once(self):
        self.bed.override(ECHO6_HOST, delay=20, body=b"2001:db8::7")
        result = self.run_pelorn(self.config(LOG_LEVEL="debug"))
        self.assertRun(result, 1, out=(
            b'[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", '
            b'ttl=300)\n'
            b"[DEBUG] Detected IPv4 203.0.113.7\n"), err=(
            b"[WARN] IPv6 lookup failed: GET https://api6.ipify.org?format=text: "
            b"run deadline exceeded\n"
            b"zone lookup failed: GET https://api.hetzner.cloud/v1/zones?name=example.com: "
            b"run deadline exceeded\n"))
        self.assertGreater(result.elapsed, 9.0)
        self.assertLess(result.elapsed, 12.0)
        self.assertRequests([echo4_request(), echo6_request()])


if __name__ == "__main__":
    unittest.main()
