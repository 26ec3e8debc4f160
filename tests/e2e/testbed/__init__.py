"""Fake peers for running the real pelorn binary on loopback.

The bed has three parts, all on 127.0.0.1 with ephemeral ports:

- a CONNECT proxy that tunnels every CONNECT to the fake server, whatever
  host it names, so the program resolves no name and reaches nothing but
  loopback (the program is pointed at it through HTTPS_PROXY);
- one HTTPS server that plays the two address echoes, the DNS API and a
  monitoring service's ping endpoint (PING_HOST, answering 200 "OK"),
  choosing by the Host header, with a certificate from a throw-away CA that
  the program is told to trust through SSL_CERT_FILE;
- an in-memory DNS API that answers like the real service.

Every request is recorded as it arrived, before it is answered, so a test
can assert the exact sequence of requests and that nothing else came.
A test can replace any answer (status, reason phrase, headers, body) and
make it misbehave (delay, stall mid-body, cut the connection, garbage).

Standard library only, plus the openssl command for the certificates, and
for HTTP/2 the h2 package: Debian's python3-h2, which only the system
interpreter /usr/bin/python3 sees (the first python3 on PATH may be another
one). The tests are run with /usr/bin/python3 (tests/CMakeLists.txt); run
them by hand the same way: `cd tests/e2e && /usr/bin/python3 -m unittest`.

DirectMode runs the binary without any proxy, in network and mount
namespaces of its own where the fake server listens on port 443 of
127.0.0.1 and ::1 (needs root; see the section below).

Run `python3 -m testbed serve --dir DIR` here for a long-lived bed driven
by line commands on stdin (used by scripts/demo).

The parts, one module each: names (host names, defaults), pki (the test
CA and the CA store layouts), messages (requests and scripted answers),
api (the fake DNS API and the expected requests), server (the HTTPS server,
HTTP/1.1 and HTTP/2), proxy (the CONNECT proxy), program (running the
binary), bed (the bed that holds them), direct (the direct mode), runner
(the test cases the modules build on), serve (the demo's bed), soak (the
seeded soak, `python3 -m testbed soak`). Everything a
test module uses is imported from the package itself: `from testbed import
...`.
"""

from .api import (JSON, FakeDnsApi, change_ttl, create_rrset, echo4_request, echo6_request,
                  fields, get_rrset, set_records, zones_request)
from .bed import TestBed
from .direct import (ECHO_HOSTS_DIRECT, STORE_AS_IS, STORE_WITH_TEST_CA,
                     DirectMode, direct_mode_unavailable, require_direct_mode)
from .messages import (GOAWAY_AT_NEXT, GOAWAY_WITH_ANSWER, Answer, Body, Connection, Override,
                       Request, answer, api_error)
from .names import (API_HOST, CERT_NAMES, DEFAULT_IPV4, DEFAULT_IPV6, DEFAULT_TOKEN, ECHO4_HOST,
                    ECHO6_HOST, PING_HOST, PROXY_VARS, REPO_ROOT, SERVER_NAMES)
from .pki import (SYSTEM_BUNDLE_NAME, SYSTEM_STORE, CertSet, hashed_dir, install_test_ca,
                  make_certs, test_certs)
from .program import (RunResult, check_streams, pelorn_bin, pelorn_version, run_pelorn,
                      run_program, statically_linked, unsafe_output)
from .proxy import ConnectProxy
from .runner import BedTestCase, DirectTestCase, Line, library_words
from .server import FakeServer, close_listener, closed_port

__all__ = [
    "API_HOST", "CERT_NAMES", "JSON", "PING_HOST", "Answer", "BedTestCase", "Body", "CertSet",
    "ConnectProxy", "Connection",
    "DEFAULT_IPV4", "DEFAULT_IPV6", "DEFAULT_TOKEN", "DirectMode", "DirectTestCase",
    "ECHO4_HOST", "ECHO6_HOST", "ECHO_HOSTS_DIRECT", "FakeDnsApi", "FakeServer", "Line",
    "GOAWAY_AT_NEXT", "GOAWAY_WITH_ANSWER", "Override", "PROXY_VARS", "REPO_ROOT", "Request",
    "RunResult", "SERVER_NAMES", "STORE_AS_IS", "STORE_WITH_TEST_CA", "SYSTEM_BUNDLE_NAME",
    "SYSTEM_STORE", "TestBed", "answer", "api_error", "change_ttl", "check_streams",
    "close_listener", "closed_port", "create_rrset", "direct_mode_unavailable", "echo4_request", "echo6_request", "fields",
    "get_rrset", "hashed_dir", "install_test_ca", "library_words", "make_certs", "pelorn_bin",
    "pelorn_version", "require_direct_mode", "run_pelorn", "run_program", "set_records",
    "statically_linked", "test_certs", "unsafe_output",
    "zones_request",
]
