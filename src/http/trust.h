#pragma once
// The certificates a run trusts (on OpenSSL), as the README's table says:
// the default bundle and directory of the build's lookup (ca_lookup.h),
// SSL_CERT_FILE standing in for the bundle and SSL_CERT_DIR for the
// directory. One store, shared by every TLS connection of the run.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct ssl_ctx_st;
struct x509_store_st;

namespace pelorn {

struct caLocations;

// Where the trusted certificates come from.
struct caSources {
  std::string File;               // parsed before the first request; empty: none
  bool FileNamed = false;         // File is SSL_CERT_FILE's
  std::vector<std::string> Dirs;  // searched by hash links, in this order
  // The default bundle, where a trusted directory holding hash links
  // stands in for it: parsed only when a chain does not verify without it.
  std::string Fallback;
};

// The sources for the two variables' values (empty: unset) and the build's
// defaults. Where the default bundle is trusted and a trusted directory
// holds hash links, the bundle becomes the fallback: update-ca-certificates
// makes the default directory from the same certificates, and from a
// directory OpenSSL reads only the issuers a handshake asks for, where the
// bundle, some 140 certificates, is parsed whole.
caSources trustedSources(const std::string& certFile, const std::string& certDir,
                         const caLocations& defaults);

// Checks the files the two variables name before anything reads them:
// SSL_CERT_FILE a regular file of at most limits::caFile, each entry of
// SSL_CERT_DIR (colon-separated) a directory. Opening does not block (a
// FIFO nobody writes to is refused, not waited for).
result<void> checkNamedCAFiles(const std::string& certFile, const std::string& certDir);

struct x509StoreFree {
  void operator()(x509_store_st* store) const noexcept;
};

struct trustedSet {
  std::unique_ptr<x509_store_st, x509StoreFree> Store;
  std::string Fallback;  // see caSources
  bool FallbackTried = false;
};

// Builds the store: the file parsed, the directories noted.
result<std::unique_ptr<trustedSet>> loadTrustedSet(const caSources& sources);

// Makes an SSL context trust the set; when a chain does not verify and
// the fallback bundle has not been parsed yet, it is parsed into the store
// and the chain verified once more. False when out of memory.
bool useTrustedSet(ssl_ctx_st* context, trustedSet& set);

}  // namespace pelorn
