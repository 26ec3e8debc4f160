#pragma once
// Where the build finds the system's trusted certificates: its default
// bundle (one PEM file) and default directory (searched by hash links).
#include <span>
#include <string>
#include <string_view>

namespace pelorn {

struct caLocations {
  std::string Bundle;  // empty: none
  std::string Dir;     // empty: none
};

// The build's own lookup, chosen when it is configured: libcurl's
// compiled-in defaults (ca_lookup_curl.cpp), or, for a build that may run
// on any distribution (PELORN_PORTABLE_CA_LOOKUP), the first of
// portableBundles that exists and portableDir when it holds hash links
// (ca_lookup_portable.cpp).
caLocations defaultCALocations();

// The bundles of the common distributions: Debian and its derivatives,
// Fedora and RHEL, openSUSE, Alpine and Arch.
inline constexpr std::string_view portableBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
inline constexpr std::string_view portableDir = "/etc/ssl/certs";

// The first of bundles that is a regular file, and dir when it holds hash
// links; empty where there is none.
caLocations findCALocations(std::span<const std::string_view> bundles, std::string_view dir);

// Whether dir holds the links OpenSSL looks certificates up by: "<subject
// hash in 8 hex digits>.<n>".
bool holdsHashLinks(const std::string& dir);

}  // namespace pelorn
