"""An echo lookup whose connection does not come up (a proxy that never
answers the CONNECT, a tunnel that carries nothing) fails after its own
bound, so that the other family and the API requests still fit into the
run deadline; a connection that comes up late but within the bound, and
the API's requests, which have the whole run, still work."""

import subprocess
import unittest

from testbed import (API_HOST, DEFAULT_IPV4, DEFAULT_IPV6, ECHO4_HOST, ECHO6_HOST,
                     ECHO_HOSTS_DIRECT, BedTestCase, DirectMode, create_rrset, echo4_request,
                     echo6_request, get_rrset, require_direct_mode, zones_request)

LABEL = {ECHO4_HOST: ("IPv4", "GET https://api.ipify.org?format=text"),
         ECHO6_HOST: ("IPv6", "GET https://api6.ipify.org?format=text")}
NEVER = None


def warning(host: str) -> bytes:
    family, label = LABEL[host]
    return f"[WARN] {family} lookup failed: {label}: connection not established within 4 s\n".encode()


def records(host_left: str) -> list:
    """The requests of a run where only the family of host_left was found:
    the zone, then that family's record set read and created."""
    rtype, value = ("A", DEFAULT_IPV4) if host_left == ECHO4_HOST else ("AAAA", DEFAULT_IPV6)
    echo = echo4_request() if host_left == ECHO4_HOST else echo6_request()
    return [echo, zones_request("example.com"), get_rrset(42, "home", rtype),
            create_rrset(42, "home", rtype, 300, value)]


class EchoConnectBoundTest(BedTestCase):
    def stall(self, host: str, how: str) -> None:
        if how == "CONNECT never answered":
            self.bed.connect_delays[host] = NEVER
        else:
            self.bed.silent_tunnels.add(host)

    def test_one_family_stalled(self):
        cases = [
            (ECHO6_HOST, "CONNECT never answered", ECHO4_HOST),
            (ECHO6_HOST, "tunnel answered, then silent", ECHO4_HOST),
            (ECHO4_HOST, "CONNECT never answered", ECHO6_HOST),
            (ECHO4_HOST, "tunnel answered, then silent", ECHO6_HOST),
        ]
        for stalled, how, left in cases:
            with self.subTest(stalled=stalled, how=how):
                self.bed.reset()
                self.stall(stalled, how)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 0, out=b"", err=warning(stalled))
                self.assertRequests(records(left))
                self.assertGreater(result.elapsed, 3.9)
                self.assertLess(result.elapsed, 8.0)

    def test_both_families_stalled(self):
        for how in ("CONNECT never answered", "tunnel answered, then silent"):
            with self.subTest(how):
                self.bed.reset()
                self.stall(ECHO4_HOST, how)
                self.stall(ECHO6_HOST, how)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 1, out=b"", err=warning(ECHO4_HOST) + warning(ECHO6_HOST)
                               + b"unable to determine public IPv4 or IPv6 address\n")
                self.assertRequests([])
                self.assertLess(result.elapsed, 9.5)

    def test_late_tunnels_still_work(self):
        # An echo's CONNECT answered after 2 s is within its bound; the API's,
        # answered after 5 s, has the whole run.
        cases = [
            ("both echoes after 2 s", {ECHO4_HOST: 2.0, ECHO6_HOST: 2.0}),
            ("the API after 5 s", {API_HOST: 5.0}),
        ]
        for name, delays in cases:
            with self.subTest(name):
                self.bed.reset()
                self.bed.connect_delays.update(delays)
                result = self.run_pelorn(self.config())
                self.assertRun(result, 0, out=b"", err=b"")
                self.assertRequests([echo4_request(), echo6_request(), zones_request("example.com"),
                                     get_rrset(42, "home", "A"),
                                     create_rrset(42, "home", "A", 300, DEFAULT_IPV4),
                                     get_rrset(42, "home", "AAAA"),
                                     create_rrset(42, "home", "AAAA", 300, DEFAULT_IPV6)])
                self.assertLess(result.elapsed, 9.0)


# The IPv6 echo's address in the direct run, and the route that swallows
# what is sent to it: an ifb device, which drops every packet sent out of
# it, behind a neighbour entry that never needs an answer.
VANISHING = "2001:db8:dead::6"
_SWALLOW = """set -e
ip link add pelorn-ifb type ifb
ip link set pelorn-ifb up
ip -6 addr add 2001:db8:1::2/64 dev pelorn-ifb nodad
ip -6 neigh add 2001:db8:1::1 lladdr 02:00:00:00:00:01 dev pelorn-ifb nud permanent
ip -6 route add 2001:db8:dead::/64 via 2001:db8:1::1 dev pelorn-ifb
"""


class VanishingPacketsTest(BedTestCase):
    def test_ipv6_packets_vanish_on_a_direct_run(self):
        require_direct_mode()
        hosts = dict(ECHO_HOSTS_DIRECT, **{ECHO6_HOST: [VANISHING]})
        with DirectMode(self.bed, hosts=hosts) as ns:
            made = subprocess.run(ns.command(["/bin/sh", "-c", _SWALLOW]), capture_output=True)
            if made.returncode != 0:
                self.skipTest("no ifb device in this kernel: " + made.stderr.decode().strip())
            result = ns.run_pelorn(self.config())
        _, label = LABEL[ECHO6_HOST]
        self.assertRun(result, 0, out=b"", err=(
            f"[WARN] IPv6 lookup failed: GET https://api6.ipify.org?format=text: connection not "
            f"established within 4 s\n").encode())
        self.assertRequests(records(ECHO4_HOST))
        self.assertLess(result.elapsed, 8.0)


if __name__ == "__main__":
    unittest.main()
