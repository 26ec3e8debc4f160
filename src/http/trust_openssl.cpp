#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

#include "base/limits.h"
#include "base/text.h"
#include "http/ca_lookup.h"
#include "http/trust.h"
#include "platform/file.h"

namespace pelorn {
namespace {

// Equal strings match without touching the disk, so even a missing path equals itself. Otherwise
// links are followed, and an error counts as different.
bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

std::vector<std::string> dirList(const std::string& value) {
  // Colon-separated, as OpenSSL takes it; empty entries are skipped.
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t colon = value.find(':', start);
    // The last entry ends at the end of the text, which puts start past it and ends the loop:
    // "/a::/b" gives "/a", skips the empty entry at 3, then takes "/b" and leaves start at 7,
    // beyond size 6.
    if (colon == std::string::npos) colon = value.size();
    if (colon > start) dirs.push_back(value.substr(start, colon - start));
    start = colon + 1;
  }
  return dirs;
}

std::string systemReason(int code) { return std::generic_category().message(code); }

// "loading CA certificates from "<path>" (SSL_CERT_FILE): <why>"
// Why a CA file is refused for its size.
std::string tooLarge() { return "larger than " + sizeText(limits::caFile); }

// "loading CA certificates from "<path>" (SSL_CERT_FILE): <why>"
std::unexpected<error> fileError(const std::string& path, const char* variable,
                                 std::string_view why) {
  std::string from = variable ? fmt::format(" ({})", variable) : std::string();
  return err(fmt::format("loading CA certificates from {}{}: {}", quote(path), from, why));
}

// Why a CA file is refused, in this file's words.
std::string faultReason(const fileFault& f) {
  switch (f.Kind) {
    case fileFault::kind::notRegular: return "not a regular file";
    case fileFault::kind::tooLarge: return tooLarge();
    case fileFault::kind::system: break;
  }
  return systemReason(f.Code);
}

// A CA file read whole (readRegularFile): a regular file of at most
// limits::caFile.
result<std::string> readCAFile(const std::string& path, const char* variable) {
  std::expected<std::string, fileFault> content = readRegularFile(path, limits::caFile);
  if (!content) return fileError(path, variable, faultReason(content.error()));
  return std::move(*content);
}

// Why OpenSSL failed, from the first error it queued.
std::string openSSLReason() {
  unsigned long code = ERR_peek_error();
  std::string reason;
  if (code && ERR_SYSTEM_ERROR(code)) {
    reason = systemReason(ERR_GET_REASON(code));
  } else if (const char* text = code ? ERR_reason_error_string(code) : nullptr) {
    reason = text;
  } else {
    reason = "failed";
  }
  // Errors left in the queue could be taken by a later TLS call for its own.
  ERR_clear_error();
  return reason;
}

// Adds the certificates and CRLs of a PEM text to the store, as
// X509_STORE_load_file does with a file. Empty, or why not.
std::string addPEM(X509_STORE* store, const std::string& pem) {
  // The BIO reads pem's own memory, so pem must stay alive and unchanged until BIO_free. The cast
  // holds because readCAFile caps the size.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return "out of memory";
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) return openSSLReason();
  int count = 0;
  std::string why;
  for (int i = 0; i < sk_X509_INFO_num(infos) && why.empty(); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && !X509_STORE_add_cert(store, info->x509)) why = openSSLReason();
    if (info->crl && !X509_STORE_add_crl(store, info->crl)) why = openSSLReason();
    // Entries such as private keys count for nothing, so a file holding only a key ends as "no
    // certificate or crl found".
    count += (info->x509 ? 1 : 0) + (info->crl ? 1 : 0);
  }
  // The store holds its own references, so what was added survives this.
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (why.empty() && count == 0) why = "no certificate or crl found";
  return why;
}

// The same inputs verified once more, in a context of their own (OpenSSL
// verifies a context once); its outcome is handed to the first one.
int verifyAgain(X509_STORE_CTX* ctx) {
  X509_STORE_CTX* again = X509_STORE_CTX_new();
  if (!again) return 0;
  int ok = 0;
  if (X509_STORE_CTX_init(again, X509_STORE_CTX_get0_store(ctx), X509_STORE_CTX_get0_cert(ctx),
                          X509_STORE_CTX_get0_untrusted(ctx))) {
    // Carries over the connection's settings, such as host name, purpose and depth; without them
    // the second pass would check less than the first.
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again), X509_STORE_CTX_get0_param(ctx));
    const int sslIndex = SSL_get_ex_data_X509_STORE_CTX_idx();
    X509_STORE_CTX_set_ex_data(again, sslIndex, X509_STORE_CTX_get_ex_data(ctx, sslIndex));
    X509_STORE_CTX_set_verify_cb(again, X509_STORE_CTX_get_verify_cb(ctx));
    ok = X509_verify_cert(again);
    // libssl reads the verdict and the chain from ctx, not from again. get1_chain returns
    // references of its own, which set0 takes over, so the chain outlives again.
    X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(again));
    X509_STORE_CTX_set_error_depth(ctx, X509_STORE_CTX_get_error_depth(again));
    X509_STORE_CTX_set_current_cert(ctx, X509_STORE_CTX_get_current_cert(again));
    X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(again));
  }
  X509_STORE_CTX_free(again);
  return ok;
}

int verifyWithFallback(X509_STORE_CTX* ctx, void* arg) {
  auto& set = *static_cast<trustedSet*>(arg);
  int ok = X509_verify_cert(ctx);
  if (ok > 0 || set.Fallback.empty() || set.FallbackTried) return ok;
  // Once per run: what the bundle adds stays in the store for every later
  // connection.
  set.FallbackTried = true;
  result<std::string> pem = readCAFile(set.Fallback, nullptr);
  // If the bundle cannot be read or parsed, the first verdict stands; the flag is already set, so
  // later handshakes do not retry it.
  if (!pem || !addPEM(set.Store.get(), *pem).empty()) return ok;
  return verifyAgain(ctx);
}

}  // namespace

void x509StoreFree::operator()(x509_store_st* store) const noexcept { X509_STORE_free(store); }

caSources trustedSources(const std::string& certFile, const std::string& certDir,
                         const caLocations& defaults) {
  caSources sources;
  sources.File = !certFile.empty() ? certFile : defaults.Bundle;
  sources.FileNamed = !certFile.empty();
  sources.Dirs = !certDir.empty() ? dirList(certDir) : std::vector<std::string>{};
  // Tests the variable, not the list: a value of only colons yields no directories and still keeps
  // the default one out.
  if (certDir.empty() && !defaults.Dir.empty()) sources.Dirs.push_back(defaults.Dir);
  std::error_code ec;
  const bool defaultBundle = !sources.File.empty() && !defaults.Bundle.empty() &&
                             sameFile(sources.File, defaults.Bundle) &&
                             std::filesystem::is_regular_file(defaults.Bundle, ec);
  // With both variables empty and hash links in the default directory, File ends up empty and
  // Fallback holds the bundle. With SSL_CERT_FILE naming some other file, File stays and there is
  // no fallback.
  if (defaultBundle && std::any_of(sources.Dirs.begin(), sources.Dirs.end(), holdsHashLinks)) {
    sources.Fallback = defaults.Bundle;
    sources.File.clear();
  }
  return sources;
}

result<void> checkNamedCAFiles(const std::string& certFile, const std::string& certDir) {
  // stat opens nothing, so a FIFO cannot hold the run here; what is read
  // later is checked again on the descriptor it is read from.
  if (!certFile.empty()) {
    if (auto ok = checkRegularFile(certFile, limits::caFile); !ok) {
      return fileError(certFile, "SSL_CERT_FILE", faultReason(ok.error()));
    }
  }
  struct stat st {};
  for (const std::string& dir : dirList(certDir)) {
    std::string why;
    if (::stat(dir.c_str(), &st) != 0) {
      why = systemReason(errno);
    } else if (!S_ISDIR(st.st_mode)) {
      why = "not a directory";
    }
    if (!why.empty()) {
      return err(fmt::format("using CA directory {} (SSL_CERT_DIR): {}", quote(dir), why));
    }
  }
  return {};
}

result<std::unique_ptr<trustedSet>> loadTrustedSet(const caSources& sources) {
  auto set = std::make_unique<trustedSet>();
  set->Store.reset(X509_STORE_new());
  if (!set->Store) return err("out of memory");
  if (!sources.File.empty()) {
    const char* variable = sources.FileNamed ? "SSL_CERT_FILE" : nullptr;
    result<std::string> pem = readCAFile(sources.File, variable);
    if (!pem) return std::unexpected(pem.error());
    if (std::string why = addPEM(set->Store.get(), *pem); !why.empty()) {
      return fileError(sources.File, variable, why);
    }
  }
  for (const std::string& dir : sources.Dirs) {
    // Only registers the directory; certificates are looked up there by subject hash during
    // verification.
    if (!X509_STORE_load_path(set->Store.get(), dir.c_str())) {
      return err(fmt::format("using CA directory {}: {}", quote(dir), openSSLReason()));
    }
  }
  // The flags libcurl sets on a store it fills itself.
  X509_STORE_set_flags(set->Store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  set->Fallback = sources.Fallback;
  return set;
}

bool useTrustedSet(ssl_ctx_st* context, trustedSet& set) {
  // SSL_CTX_set_cert_store takes over one reference. This extra one is for the context, so freeing
  // a context leaves the set's store alive.
  if (!X509_STORE_up_ref(set.Store.get())) return false;
  SSL_CTX_set_cert_store(context, set.Store.get());
  // Once the fallback has been tried, its certificates are already in the store, so a new context
  // can use OpenSSL's ordinary verification.
  if (!set.Fallback.empty() && !set.FallbackTried) {
    SSL_CTX_set_cert_verify_callback(context, verifyWithFallback, &set);
  }
  return true;
}

}  // namespace pelorn
