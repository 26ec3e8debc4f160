"""The test bed's fakes inside the booted container (run there by
test_booted.py, with the container's own python3).

Makes the test certificates, adds the test CA to the container's store the
way the system's tools do, and serves the two echoes and the DNS API on
port 443 of 127.0.0.1 and ::1, which /etc/hosts maps the built-in names to.
Driven by one JSON command per line on standard input, each answered by one
JSON line on standard output:

  {"do": "records"}            the record sets: {"NAME TYPE": {"ttl", "values"}}
  {"do": "reset"}              no record sets, the default answers, listening
  {"do": "token", "token": T}  the token the API accepts
  {"do": "stop"} / {"do": "start"}  nothing listens on 443 / the servers again
"""

import json
import os
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import testbed  # noqa: E402

STORE_DIR = "/usr/local/share/ca-certificates"


def listen(family: int, address: str) -> socket.socket:
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    sock.bind((address, 443))
    sock.listen(64)
    return sock


def main(cert_dir: str) -> int:
    os.makedirs(cert_dir, exist_ok=True)
    bed = testbed.TestBed(cert_dir)
    shutil.copy(bed.trusted.ca_file, os.path.join(STORE_DIR, "pelorn-test-ca.crt"))
    subprocess.run(["update-ca-certificates"], check=True, stdout=subprocess.DEVNULL)
    servers: list = []

    def start() -> None:
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            servers.append(bed.server_class(bed, bed.trusted, bed.other, listen(family, address)))

    def stop() -> None:
        for server in servers:
            # A shutdown wakes the accepting thread; the port is closed at once.
            try:
                server.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            server.close()
        servers.clear()

    start()
    print(json.dumps({"ready": True, "token": bed.token}), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        reply: dict = {}
        with bed.lock:
            if cmd["do"] == "records":
                reply = {f"{name} {rtype}": bed.api.rrset(zone, name, rtype)
                         for zone, name, rtype in sorted(bed.api.rrsets)}
            elif cmd["do"] == "reset":
                bed.reset()
                if not servers:
                    start()
            elif cmd["do"] == "token":
                bed.api.token = cmd["token"]
            elif cmd["do"] == "stop":
                stop()
            elif cmd["do"] == "start":
                start()
            else:
                reply = {"error": f"unknown command {cmd!r}"}
            if bed.faults:
                reply["faults"] = list(bed.faults)
        print(json.dumps(reply), flush=True)
    stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
