"""The host names the program knows, the bed's defaults, and where the
repository is."""

from __future__ import annotations

import pathlib

API_HOST = "api.hetzner.cloud"
ECHO4_HOST = "api.ipify.org"
ECHO6_HOST = "api6.ipify.org"
SERVER_NAMES = (API_HOST, ECHO4_HOST, ECHO6_HOST)
# The monitoring service a run pings when PING_URL or PING_FAIL_URL names
# it; the server's certificate holds it too.
PING_HOST = "hc-ping.com"
CERT_NAMES = (*SERVER_NAMES, PING_HOST)

DEFAULT_IPV4 = "203.0.113.7"
DEFAULT_IPV6 = "2001:db8::7"
DEFAULT_TOKEN = "e2e-token-Qx7vR2"

REPO_ROOT = pathlib.Path(__file__).resolve().parents[3]

# Proxy variables the runner never passes on: only HTTPS_PROXY, set by the
# runner itself, may reach the program.
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY")
