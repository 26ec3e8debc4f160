"""A long-lived bed for the demo, driven by line commands on stdin."""

from __future__ import annotations

import sys

from .bed import TestBed
from .names import DEFAULT_TOKEN


def main(argv: list[str]) -> int:
    import argparse
    parser = argparse.ArgumentParser(prog="python3 -m testbed serve")
    parser.add_argument("--dir", required=True, help="where the certificates go")
    parser.add_argument("--token", default=DEFAULT_TOKEN)
    opts = parser.parse_args(argv)
    bed = TestBed(opts.dir).start()
    bed.api.token = opts.token
    seen = 0

    def show() -> list[str]:
        lines = []
        for (zid, name, rtype), rs in sorted(bed.api.rrsets.items()):
            zone = bed.api.zones[zid]["name"]
            full = zone if name == "@" else f"{name}.{zone}"
            ttl = "zone default" if rs["ttl"] is None else rs["ttl"]
            values = " ".join(r["value"] for r in rs["records"])
            lines.append(f"{full:<18} {rtype:<5} ttl={ttl:<6} {values}")
        return lines or ["(no record sets)"]

    print(f"ready proxy={bed.proxy.port} ca={bed.trusted.ca_file}", flush=True)
    for line in sys.stdin:
        words = line.split()
        reply: list[str] = []
        with bed.lock:
            try:
                if not words:
                    pass
                elif words[0] == "echo" and len(words) == 3:
                    bed.ipv4_answer, bed.ipv6_answer = words[1], words[2]
                elif words[0] == "ttl" and len(words) == 4:
                    key = (42, words[1], words[2])
                    bed.api.rrsets[key]["ttl"] = None if words[3] == "null" else int(words[3])
                elif words[0] == "show":
                    reply = show()
                elif words[0] == "requests":
                    reqs = bed._requests[seen:]
                    seen = len(bed._requests)
                    reply = [f"{r.method:<4} https://{r.host}{r.target}"
                             + (f"  {r.body.decode()}" if r.body else "") for r in reqs]
                elif words[0] == "quit":
                    print(".", flush=True)
                    break
                else:
                    reply = [f"error: unknown command {line.strip()!r}"]
            except (KeyError, ValueError) as e:
                reply = [f"error: {e}"]
        print("\n".join(reply + ["."]), flush=True)
    bed.stop()
    return 0
