"""Peers that stop answering in the middle of the record stage: the run
deadline ends the request in flight, the run fails with it, and nothing
follows. Also: an echo whose connection came up at once but whose answer
takes 6 s is answered (its 4 s bound is for the connection only), and the
slow API request after it ends at the run deadline. Each case takes the
whole 10-second run, so they live apart from the quick fault matrix."""

# ctest labels: slow

import unittest

from testbed import (API_HOST, ECHO4_HOST, BedTestCase, answer, echo4_request, echo6_request, get_rrset,
                     set_records, zones_request)

API = "https://api.hetzner.cloud/v1"


class StalledPeerTest(BedTestCase):
    def test_deadline_ends_the_request_in_flight(self):
        a_read = get_rrset(42, "home", "A")
        a_set = set_records(42, "home", "A", "203.0.113.7")
        cases = [
            # Headers and part of the body arrive, then nothing.
            ("rrset read body stalls", "GET", "/v1/zones/42/rrsets",
             answer(200, b'{"rrsets":[]}', stall=(4, 30)),
             f"updating A record failed: GET {API}/zones/42/rrsets?name=home&type=A: "
             "reading response body: run deadline exceeded",
             [a_read]),
            # The write went out; its answer does not come in time. It is not
            # sent again.
            ("set records never answered", "POST", "/v1/zones/42/rrsets/home/A/actions/set_records",
             answer(201, b"{}", delay=30),
             f"updating A record failed: POST {API}/zones/42/rrsets/home/A/actions/set_records: "
             "run deadline exceeded",
             [a_read, a_set]),
        ]
        for name, method, path, ans, fatal, records in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])
                self.bed.override(API_HOST, method, lambda r, p=path: r.path == p, ans=ans)
                result = self.run_pelorn(self.config(), timeout=30)
                self.assertRun(result, 1, out=b"", err=fatal.encode() + b"\n")
                self.assertGreater(result.elapsed, 9.0)
                self.assertLess(result.elapsed, 11.5)
                self.assertRequests([echo4_request(), echo6_request(),
                                     zones_request("example.com")] + records)


class SlowAnswerTest(BedTestCase):
    def test_a_slow_echo_answer_keeps_the_run_deadline(self):
        zones = "/v1/zones"
        a_read = "/v1/zones/42/rrsets"
        a_set = "/v1/zones/42/rrsets/home/A/actions/set_records"
        cases = [
            ("zone lookup", "GET", zones,
             f"zone lookup failed: GET {API}/zones?name=example.com: run deadline exceeded",
             []),
            ("rrset read", "GET", a_read,
             f"updating A record failed: GET {API}/zones/42/rrsets?name=home&type=A: "
             "run deadline exceeded",
             [get_rrset(42, "home", "A")]),
            ("set records", "POST", a_set,
             f"updating A record failed: POST {API}/zones/42/rrsets/home/A/actions/set_records: "
             "run deadline exceeded",
             [get_rrset(42, "home", "A"), set_records(42, "home", "A", "203.0.113.7")]),
        ]
        for name, method, path, fatal, records in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"])
                self.bed.override(ECHO4_HOST, delay=6, body=b"203.0.113.7")
                self.bed.override(API_HOST, method, lambda r, p=path: r.path == p,
                                  ans=answer(200, b"{}", delay=6))
                result = self.run_pelorn(self.config(), timeout=30)
                self.assertRun(result, 1, out=b"", err=fatal.encode() + b"\n")
                self.assertGreater(result.elapsed, 9.0)
                self.assertLess(result.elapsed, 11.5)
                self.assertRequests([echo4_request(), echo6_request(),
                                     zones_request("example.com")] + records)


if __name__ == "__main__":
    unittest.main()
