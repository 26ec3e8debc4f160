"""The host name a container runtime or Kubernetes generates is not taken for
the name to update: run in UTS and mount namespaces of its own (as root)
whose kernel host name and container marker are the test's, the program
still reaching the fakes on loopback through the bed's proxy."""

# ctest labels: root

import dataclasses
import subprocess
import time
import unittest
from typing import Optional

from testbed import (DEFAULT_IPV4, DEFAULT_IPV6, BedTestCase, RunResult, create_rrset,
                     echo4_request, echo6_request, get_rrset, pelorn_bin, require_direct_mode,
                     run_program, zones_request)

ID12 = "0123456789ab"
ID64 = "f" * 64
POD = "ddns-29012345-x7k2p"

# $1: the kernel host name; $2: "marker" to create /run/.containerenv (on a
# tmpfs of the namespace's own, so the machine's /run is left alone); the
# rest: the program and its arguments.
_INSIDE = """set -e
hostname "$1"
if [ "$2" = marker ]; then mount -t tmpfs tmpfs /run; : > /run/.containerenv; fi
shift 2
exec "$@"
"""


@dataclasses.dataclass
class Case:
    name: str
    kernel_name: str
    hostname: str
    marker: bool = False
    env: dict = dataclasses.field(default_factory=dict)
    refused: Optional[str] = None   # whose name it is, in the message; None: the run goes on


def generated(whose: str, name: str) -> bytes:
    return (f'configuration error: HOSTNAME is {whose} generated host name "{name}": '
            "set HOSTNAME to the name to update\n").encode()


CASES = [
    Case("podman: /run/.containerenv, short id", ID12, ID12, marker=True,
         refused="the container's"),
    Case("the container variable, full id", ID64, ID64, env={"container": "oci"},
         refused="the container's"),
    Case("a Kubernetes Job's pod", POD, POD, env={"KUBERNETES_SERVICE_HOST": "10.96.0.1"},
         refused="the Kubernetes pod's"),
    Case("--hostname vpn -e HOSTNAME=vpn", "vpn", "vpn", marker=True),
    Case("HOSTNAME set beside a generated host name", ID12, "home", marker=True),
]


class ContainerHostnameTest(BedTestCase):
    @classmethod
    def setUpClass(cls) -> None:
        require_direct_mode()
        super().setUpClass()

    def run_inside(self, case: Case) -> RunResult:
        env = self.config(HOSTNAME=case.hostname, **case.env)
        env["HTTPS_PROXY"] = f"http://127.0.0.1:{self.bed.proxy.port}"
        env["SSL_CERT_FILE"] = self.bed.trusted.ca_file
        start = time.monotonic()
        proc = run_program(
            ["unshare", "--uts", "--mount", "--propagation", "private", "--",
             "/bin/sh", "-c", _INSIDE, "inside", case.kernel_name,
             "marker" if case.marker else "-", pelorn_bin()],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        return RunResult(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start)

    def test_generated_names_are_refused_chosen_ones_are_not(self):
        for case in CASES:
            with self.subTest(case.name):
                self.bed.reset()
                result = self.run_inside(case)
                if case.refused:
                    self.assertRun(result, 1, out=b"",
                                   err=generated(case.refused, case.hostname))
                    self.assertRequests([])
                    continue
                self.assertRun(result, 0, err=b"")
                name = case.hostname
                self.assertRequests([
                    echo4_request(), echo6_request(), zones_request("example.com"),
                    get_rrset(42, name, "A"), create_rrset(42, name, "A", 300, DEFAULT_IPV4),
                    get_rrset(42, name, "AAAA"),
                    create_rrset(42, name, "AAAA", 300, DEFAULT_IPV6)])


if __name__ == "__main__":
    unittest.main()
