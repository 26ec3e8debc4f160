"""IPV4_SOURCE and IPV6_SOURCE set to interface:NAME, on real interfaces
whose addresses the kernel manages: veth pairs in the network namespace of
the run, one end of two of them in a peer namespace of their own.

- pel0 (no duplicate detection, use_tempaddr=2): an address added with
  mngtmpaddr, beside which the kernel makes a real temporary address, a
  deprecated one, a ULA, its link-local address, and IPv4 private and
  public addresses;
- pel1 (detection on, its probes slowed to minutes): an address the peer
  holds too (DAD-failed), one still tentative, addresses with different
  lifetimes;
- pel2 (as pel1): nothing that may be published, of every kind.

Skipped where the namespaces cannot be made, that is when not root."""

# ctest labels: root

import re
import subprocess
import time

from testbed import (API_HOST, DEFAULT_IPV4, DEFAULT_IPV6, ECHO4_HOST, ECHO6_HOST,
                     ECHO_HOSTS_DIRECT, DirectMode, DirectTestCase, create_rrset,
                     echo4_request, echo6_request, get_rrset, library_words, zones_request)

STABLE = "2001:db8:1:0:ffff:ffff:ffff:ff00"
# Added in this order; each interface's commands run inside the run's namespace,
# peer commands inside the peer's.
PEL0 = [
    f"ip -6 addr add {STABLE}/64 dev pel0 mngtmpaddr preferred_lft 3600 valid_lft 7200",
    "ip -6 addr add 2001:db8:1::d/64 dev pel0 preferred_lft 0 valid_lft 7200",
    "ip -6 addr add fd00:1::1/64 dev pel0",
    "ip addr add 10.1.0.1/24 dev pel0",
    "ip addr add 192.168.5.1/24 dev pel0",
    "ip addr add 198.51.100.1/24 dev pel0",
    "ip addr add 203.0.113.1/24 dev pel0",
]
PEL1 = [
    "ip -6 addr add 2001:db8:2::1/64 dev pel1",
    "ip -6 addr add 2001:db8:2::2/64 dev pel1",
    "ip -6 addr add 2001:db8:2::3/64 dev pel1 nodad preferred_lft 600 valid_lft 1200",
    "ip -6 addr add 2001:db8:2::4/64 dev pel1 nodad preferred_lft 1800 valid_lft 3600",
    "ip -6 addr add 2001:db8:2::5/64 dev pel1 nodad preferred_lft 900 valid_lft 3600",
]
PEL2 = [
    "ip -6 addr add 2001:db8:3::1/64 dev pel2",
    "ip -6 addr add 2001:db8:3::2/64 dev pel2",
    "ip -6 addr add 2001:db8:3::3/64 dev pel2 nodad preferred_lft 0 valid_lft 3600",
    "ip -6 addr add fd00:3::1/64 dev pel2 nodad",
    "ip addr add 10.3.0.1/24 dev pel2",
    "ip addr add 192.168.3.1/24 dev pel2",
]
# The peer holds the addresses whose detection is to fail.
PEER = ["ip -6 addr add 2001:db8:2::1/64 dev pel1p nodad",
        "ip -6 addr add 2001:db8:3::1/64 dev pel2p nodad"]


def settings(interface: str, *, dad: bool) -> list[str]:
    """The interface's sysctls, set before it is up (its link-local address
    is made then)."""
    conf = f"/proc/sys/net/ipv6/conf/{interface}"
    if not dad:
        return [f"echo 0 > {conf}/accept_dad", f"echo 2 > {conf}/use_tempaddr"]
    # Twenty probes a minute apart: tentative for the whole test.
    return [f"echo 1 > {conf}/accept_dad", f"echo 20 > {conf}/dad_transmits",
            f"echo 60000 > /proc/sys/net/ipv6/neigh/{interface}/retrans_time_ms"]


def record_run(rtype: str, address: str) -> list[tuple]:
    """The requests after discovery that write one record set."""
    return [zones_request("example.com"), get_rrset(42, "home", rtype),
            create_rrset(42, "home", rtype, 300, address)]


class InterfaceSourceTest(DirectTestCase):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.peer = subprocess.Popen(
            ["unshare", "--net", "--", "/bin/sh", "-c", "echo ready; exec cat >/dev/null"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.addClassCleanup(cls._end_peer)
        if cls.peer.stdout.readline() != b"ready\n":
            raise RuntimeError("the peer namespace could not be made")
        peer_ns = f"/proc/{cls.peer.pid}/ns/net"
        cls.inside(["ip link add pel0 type veth peer name pel0p",
                    f"ip link add pel1 type veth peer name pel1p netns {cls.peer.pid}",
                    f"ip link add pel2 type veth peer name pel2p netns {cls.peer.pid}",
                    *settings("pel0", dad=False), *settings("pel1", dad=True),
                    *settings("pel2", dad=True),
                    "ip link set pel0p up", "ip link set pel0 up", "ip link set pel1 up",
                    "ip link set pel2 up"])
        cls.inside(["ip link set lo up", "ip link set pel1p up", "ip link set pel2p up", *PEER],
                   netns=peer_ns)
        cls.inside(PEL0 + PEL1 + PEL2)
        cls.wait_for("pel0", r"inet6 2001:db8:1:\S+ scope global temporary")
        cls.wait_for("pel1", r"inet6 2001:db8:2::1/64 scope global .*dadfailed")
        cls.wait_for("pel2", r"inet6 2001:db8:3::1/64 scope global .*dadfailed")

    @classmethod
    def _end_peer(cls) -> None:
        cls.peer.stdin.close()
        cls.peer.wait(10)
        cls.peer.stdout.close()

    @classmethod
    def inside(cls, commands: list[str], netns: str = "") -> None:
        argv = ["/bin/sh", "-ec", "\n".join(commands)]
        full = (["nsenter", f"--net={netns}", "--", *argv] if netns
                else cls.direct.command(argv))
        proc = subprocess.run(full, capture_output=True, timeout=30)
        if proc.returncode != 0:
            raise RuntimeError(f"{commands}: {proc.stderr.decode(errors='replace')}")

    @classmethod
    def addresses(cls, interface: str) -> str:
        proc = subprocess.run(cls.direct.command(["ip", "-6", "addr", "show", "dev", interface]),
                              capture_output=True, timeout=30, check=True)
        return proc.stdout.decode()

    @classmethod
    def wait_for(cls, interface: str, pattern: str) -> None:
        """Until the kernel shows the state: its detection takes a moment."""
        for _ in range(100):
            if re.search(pattern, cls.addresses(interface)):
                return
            time.sleep(0.1)
        raise RuntimeError(f"{interface} never showed {pattern}:\n{cls.addresses(interface)}")

    def test_the_kernel_made_the_addresses_the_table_needs(self):
        pel0 = self.addresses("pel0")
        self.assertEqual(len(re.findall(r"scope global temporary", pel0)), 1, pel0)
        self.assertRegex(pel0, r"inet6 fe80::\S+ scope link")
        self.assertRegex(self.addresses("pel1"), r"inet6 2001:db8:2::2/64 scope global tentative\s")

    def test_choices(self):
        v6 = {"IPV4_SOURCE": "off"}
        v4 = {"IPV6_SOURCE": "off"}
        cases = [
            # The stable address, though the temporary one is lower and lives
            # as long, and the ULA and link-local ones never expire.
            ("beside a real temporary address", {**v6, "IPV6_SOURCE": "interface:pel0"},
             0, [], record_run("AAAA", STABLE)),
            ("IPv4: the first public address", {**v4, "IPV4_SOURCE": "Interface:pel0"},
             0, [], record_run("A", "198.51.100.1")),
            # Neither the never-expiring DAD-failed nor the tentative address.
            ("the longest preferred lifetime", {**v6, "IPV6_SOURCE": " interface:pel1 "},
             0, [], record_run("AAAA", "2001:db8:2::4")),
            ("the interface ID on the interface's prefix",
             {**v6, "IPV6_SOURCE": "interface:pel1", "IPV6_INTERFACE_ID": "::1a2b:3c4d:5e6f:7081/56"},
             0, [], record_run("AAAA", "2001:db8:2:0:1a2b:3c4d:5e6f:7081")),
            ("nothing usable", {"IPV6_SOURCE": "interface:pel2"}, 0,
             ['[WARN] IPv6 lookup failed: interface "pel2": no usable IPv6 address (skipped: '
              '1 not of global scope, 1 not public, 1 DAD-failed, 1 tentative, 1 deprecated)'],
             [echo4_request(), *record_run("A", DEFAULT_IPV4)]),
            ("IPv4: nothing usable, IPv6 from the echo", {"IPV4_SOURCE": "interface:pel2"}, 0,
             ['[WARN] IPv4 lookup failed: interface "pel2": no usable IPv4 address (skipped: '
              '2 not public)'],
             [echo6_request(), *record_run("AAAA", DEFAULT_IPV6)]),
            ("no such interface", {**v6, "IPV6_SOURCE": "interface:pel9"}, 1,
             ['[WARN] IPv6 lookup failed: interface "pel9": not found',
              "unable to determine public IPv4 or IPv6 address"], []),
            ("a name longer than any interface's", {**v6, "IPV6_SOURCE": "interface:" + "p" * 40},
             1, [f'[WARN] IPv6 lookup failed: interface "{"p" * 40}": not found',
                 "unable to determine public IPv4 or IPv6 address"], []),
            ("loopback", {**v4, "IPV4_SOURCE": "interface:lo"}, 1,
             ['[WARN] IPv4 lookup failed: interface "lo": no usable IPv4 address (skipped: '
              '1 not public)', "unable to determine public IPv4 or IPv6 address"], []),
        ]
        for name, changes, code, err, requests in cases:
            with self.subTest(name):
                self.bed.reset()
                result = self.run_pelorn(self.config(**changes))
                self.assertRun(result, code, out=b"", err=err)
                self.assertRequests(requests)

    def test_debug_line_shows_the_published_address(self):
        result = self.run_pelorn(self.config(IPV4_SOURCE="off", IPV6_SOURCE="interface:pel1",
                                             IPV6_INTERFACE_ID="::7", LOG_LEVEL="debug"))
        self.assertRun(result, 0, err=b"", out=[
            '[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", '
            'ttl=300)',
            "[DEBUG] Detected IPv6 2001:db8:2::7",
            "[INFO] Using zone example.com (id=42)",
            "[INFO] Creating RRSet home.example.com type AAAA with value 2001:db8:2::7 (ttl=300)",
            "[INFO] AAAA record for home.example.com set to 2001:db8:2::7"])


class IPv4OnlyNetworkTest(DirectTestCase):
    """A network without IPv6: the IPv6 echo and the API's IPv6 address have
    no route."""

    def test_ipv6_off_is_silent_and_asks_nothing_of_ipv6(self):
        hosts = ECHO_HOSTS_DIRECT | {ECHO6_HOST: ["2001:db8::6"], API_HOST: ["127.0.0.1"]}
        with DirectMode(self.bed, hosts=hosts) as ns:
            # What such a network gets by default: a warning on every run.
            result = ns.run_pelorn(self.config())
            self.assertRun(result, 0, out=b"", err=[library_words(
                "[WARN] IPv6 lookup failed: GET https://api6.ipify.org?format=text: ")])
            self.bed.reset()
            result = ns.run_pelorn(self.config(IPV6_SOURCE="off"))
        self.assertRun(result, 0, out=b"", err=b"")
        self.assertRequests([echo4_request(), *record_run("A", DEFAULT_IPV4)])
        self.assertEqual({h: [c.family for c in conns]
                          for h, conns in self.bed.connections_by_host().items()},
                         {ECHO4_HOST: ["IPv4"], API_HOST: ["IPv4"]})
