// The HTTP client over libcurl. One easy handle serves the whole run, so
// connections (and TLS sessions, and the CA store) are reused between the
// strictly sequential requests.
#include <curl/curl.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "http/ca_lookup.h"
#include "http/http.h"
#include "http/http_common.h"
#include "http/proxy.h"
#include "http/trust.h"
#include "platform/env.h"

namespace pelorn {
namespace {

// What one transfer collects through the callbacks.
struct transfer {
  const httpcommon::exchange* Exchange = nullptr;
  bool Post = false;
  int Sends = 0;               // times libcurl was about to send the request
  bool ResendRefused = false;  // a second send of the POST was stopped

  // The status line of the response being read; interim 1xx responses are
  // replaced by the next one.
  std::string StatusLine;
  bool FinalHeaders = false;  // the final response's header block has ended
  bool Accepted = false;      // and OnHead took the response

  std::size_t MaxBody = 0;
  std::string Body;
  bool StoppedAtLimit = false;
};

// False when the response is refused.
bool finishHeaders(transfer& t) {
  t.FinalHeaders = true;
  std::optional<std::size_t> limit = t.Exchange->OnHead(httpcommon::splitStatusLine(t.StatusLine));
  if (!limit) return false;
  t.Accepted = true;
  t.MaxBody = *limit;
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<transfer*>(user);
  std::size_t n = size * count;
  // Trailers of a chunked body also come here; they are of no interest.
  if (t.FinalHeaders) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      t.StatusLine = std::string(line);
    } else if (line.empty()) {
      // The end of an interim response's block: the next status line follows.
      std::optional<int> code = httpcommon::statusCode(httpcommon::splitStatusLine(t.StatusLine));
      bool interim = code && *code < 200;
      if (!interim && !finishHeaders(t)) return 0;  // aborts the transfer
    }
  } catch (...) {
    return 0;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<transfer*>(user);
  std::size_t n = size * count;
  try {
    if (!t.FinalHeaders && !finishHeaders(t)) return 0;
    if (!t.Accepted) return 0;
    std::size_t room = t.MaxBody - t.Body.size();
    if (n <= room) {
      t.Body.append(data, n);
      return n;
    }
    // Taking less than offered stops the transfer; the rest stays unread.
    t.Body.append(data, room);
    t.StoppedAtLimit = true;
    return room;
  } catch (...) {
    return 0;
  }
}

// libcurl calls this on the connection it is about to send the request on:
// once, and again for every retry on a fresh connection, which it makes when
// a reused one failed or closed before any answer came. The server may have
// acted on a POST that reached it, so a POST is sent once at most.
int onBeforeSend(void* user, char*, char*, int, int) noexcept {
  auto& t = *static_cast<transfer*>(user);
  if (t.Sends++ == 0 || !t.Post) return CURL_PREREQFUNC_OK;
  t.ResendRefused = true;
  return CURL_PREREQFUNC_ABORT;
}

struct headerList {
  curl_slist* List = nullptr;
  ~headerList() { curl_slist_free_all(List); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(List, line.c_str());
    if (!next) return false;
    List = next;
    return true;
  }
};

}  // namespace

struct httpClientState {
  CURL* Handle = nullptr;
  // The trusted certificates, one store shared by every TLS connection of
  // the run; null where libcurl's own CA options are used.
  std::unique_ptr<trustedSet> Trust;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
};

namespace {

void destroyState(httpClientState* s) {
  if (s->Handle) curl_easy_cleanup(s->Handle);
  delete s;
}

// Sets options, remembering the first failure.
struct optionSetter {
  CURL* Handle;
  CURLcode First = CURLE_OK;
  template <class T>
  void operator()(CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(Handle, option, value);
    if (First == CURLE_OK) First = rc;
  }
};

std::string curlMessage(const httpClientState& s, CURLcode rc) {
  std::string_view text(s.ErrorBuffer, strnlen(s.ErrorBuffer, sizeof s.ErrorBuffer));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text.empty() ? std::string(curl_easy_strerror(rc)) : std::string(text);
}

// Runs for every TLS connection, the proxy's included, after libcurl has set
// up its context: the context trusts the run's store instead of the empty
// one libcurl made.
CURLcode useRunStore(CURL*, void* context, void* set) noexcept {
  if (!useTrustedSet(static_cast<SSL_CTX*>(context), *static_cast<trustedSet*>(set))) {
    return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_OK;
}

// An SSL_CTX from libcurl may be handed to this program's libssl only when
// libcurl runs over OpenSSL of the same major version.
bool curlSharesOpenSSL() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !info->ssl_version) return false;
  std::string_view v = info->ssl_version;
  std::string want = fmt::format("OpenSSL/{}.", OPENSSL_VERSION_MAJOR);
  return v.starts_with(want) && v.find(' ') == std::string_view::npos;
}

// Sets up what the run trusts. libcurl shares a parsed store between
// connections only when no CA directory is set, and parses a bundle again
// for every connection otherwise; so the run builds one store itself and
// libcurl's own CA options are cleared.
result<void> setUpTrust(httpClientState& s) {
  const std::string certFile = getEnv("SSL_CERT_FILE");
  const std::string certDir = getEnv("SSL_CERT_DIR");
  if (result<void> checked = checkNamedCAFiles(certFile, certDir); !checked) return checked;
  caSources sources = trustedSources(certFile, certDir, defaultCALocations());
  if (sources.File.empty() && sources.Dirs.empty() && sources.Fallback.empty()) return {};
  if (curlSharesOpenSSL() &&
      curl_easy_setopt(s.Handle, CURLOPT_SSL_CTX_FUNCTION, useRunStore) == CURLE_OK) {
    result<std::unique_ptr<trustedSet>> loaded = loadTrustedSet(sources);
    if (!loaded) return std::unexpected(loaded.error());
    s.Trust = std::move(*loaded);
    optionSetter set{s.Handle};
    set(CURLOPT_SSL_CTX_DATA, s.Trust.get());
    for (CURLoption option : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
      set(option, static_cast<const char*>(nullptr));
    }
    if (set.First != CURLE_OK) return err(fmt::format("setting up libcurl: {}", curl_easy_strerror(set.First)));
    return {};
  }
  // libcurl over another TLS library: its own options, the variables
  // standing in for its defaults.
  optionSetter set{s.Handle};
  for (auto [name, option, proxyOption] :
       {std::tuple{"SSL_CERT_FILE", CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO},
        std::tuple{"SSL_CERT_DIR", CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH}}) {
    std::string value = getEnv(name);
    if (value.empty()) continue;
    set(option, value.c_str());
    set(proxyOption, value.c_str());
    if (set.First != CURLE_OK) {
      return err(fmt::format("using {}: {}", name, curl_easy_strerror(set.First)));
    }
  }
  return {};
}

}  // namespace

result<httpClient> newHttpClient(std::chrono::milliseconds requestLimit) {
  static CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initResult != CURLE_OK) {
    return err(fmt::format("initialising libcurl: {}", curl_easy_strerror(initResult)));
  }
  httpClient client;
  client.State = {new httpClientState, destroyState};
  client.RequestLimit = requestLimit;
  httpClientState& s = *client.State;
  s.Handle = curl_easy_init();
  if (!s.Handle) return err("initialising libcurl: no easy handle");

  optionSetter set{s.Handle};
  set(CURLOPT_ERRORBUFFER, s.ErrorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, "pelorn/" PELORN_VERSION);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  // Only the final response's status line counts, never the proxy's.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The request's own headers (the credential among them) go to the server
  // only, never to a proxy.
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_PREREQFUNCTION, onBeforeSend);
  // A proxy setting with credentials is handed over taken apart by the
  // rule every message hides them by (they end at the last "@"), so that
  // libcurl, which reads them otherwise, neither uses nor quotes a part of
  // the password as a host. libcurl still applies NO_PROXY to it.
  if (proxyChoice proxy = chooseProxy(getEnv, true, ""); !proxy.Value.empty()) {
    if (proxyLogin login = splitProxyLogin(proxy.Value); login.HasCredentials && !login.Address.empty()) {
      set(CURLOPT_PROXY, login.Address.c_str());
      set(CURLOPT_PROXYUSERNAME, login.User.c_str());
      set(CURLOPT_PROXYPASSWORD, login.Password.c_str());
    }
  }
  if (set.First != CURLE_OK) {
    return err(fmt::format("setting up libcurl: {}", curl_easy_strerror(set.First)));
  }
  if (result<void> trust = setUpTrust(s); !trust) return std::unexpected(trust.error());
  return client;
}

namespace httpcommon {

exchangeResult perform(httpClientState& s, const exchange& x) {
  exchangeResult out;
  auto failed = [&](transportStop stop, std::string text = {}) {
    out.Failure = stopped(stop, std::move(text));
    return std::move(out);
  };
  const httpRequest& request = x.Request;
  const bool post = request.Method == "POST";
  try {
    headerList headers;
    bool haveContentType = false;
    for (const httpHeader& h : request.Headers) {
      haveContentType = haveContentType || curl_strequal(h.Name.c_str(), "Content-Type");
      // "Name;" is libcurl's way to send a header with an empty value.
      if (!headers.add(h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value)) {
        return failed(transportStop::outOfMemory);
      }
    }
    if (post) {
      // No 100-continue round trip, and no form content type of libcurl's own.
      if (!headers.add("Expect:")) return failed(transportStop::outOfMemory);
      if (!haveContentType && !headers.add("Content-Type:")) return failed(transportStop::outOfMemory);
    }

    const clock::time_point requestEnd = clock::now() + x.Timeout;
    transfer t;
    t.Exchange = &x;
    t.Post = post;
    optionSetter set{s.Handle};
    set(CURLOPT_URL, request.URL.c_str());
    set(CURLOPT_HTTPHEADER, headers.List);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_PREREQDATA, &t);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(x.Timeout.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(x.Timeout.count()));
    if (post) {
      // The body from memory: libcurl sends it with the header block, in one
      // write. onBeforeSend keeps it from being sent twice.
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
      set(CURLOPT_POSTFIELDS, request.Body.data());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (set.First != CURLE_OK) return failed(transportStop::failed, curl_easy_strerror(set.First));

    s.ErrorBuffer[0] = '\0';
    CURLcode rc = curl_easy_perform(s.Handle);
    // An HTTP/2 server that closes a kept connection (GOAWAY) may do so while
    // the next request is already on its way; libcurl then fails that request
    // rather than send it again, as it does over HTTP/1.1. A GET that got no
    // answer on a reused connection is sent once more, on a new one, within
    // the time the request had.
    long newConnections = 1;
    curl_easy_getinfo(s.Handle, CURLINFO_NUM_CONNECTS, &newConnections);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(requestEnd - clock::now());
    if (!post && (rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM) && !t.FinalHeaders &&
        t.StatusLine.empty() && newConnections == 0 && left.count() > 0) {
      t = transfer{};
      t.Exchange = &x;
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
      set(CURLOPT_FRESH_CONNECT, 1L);
      if (set.First == CURLE_OK) {
        s.ErrorBuffer[0] = '\0';
        rc = curl_easy_perform(s.Handle);
      }
      curl_easy_setopt(s.Handle, CURLOPT_FRESH_CONNECT, 0L);
    }
    // Nothing of this request may outlive it in the handle.
    curl_easy_setopt(s.Handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (post) curl_easy_setopt(s.Handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

    out.HeadAccepted = t.Accepted;
    out.Body = std::move(t.Body);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.StoppedAtLimit)) return out;
    if (t.FinalHeaders && !t.Accepted) return failed(transportStop::invalidResponse);
    curl_off_t declared = -1;
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT: return failed(transportStop::timedOut);
      case CURLE_OUT_OF_MEMORY: return failed(transportStop::outOfMemory);
      // The URL's scheme was checked before: libcurl means the response's
      // version or status code, or an HTTP/0.9 answer.
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_WEIRD_SERVER_REPLY: return failed(transportStop::invalidResponse);
      case CURLE_ABORTED_BY_CALLBACK:
        // A reused connection dropped after the request had gone out.
        if (t.ResendRefused) return failed(transportStop::notResent);
        break;
      case CURLE_PARTIAL_FILE:
        if (curl_easy_getinfo(s.Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
            declared >= 0 && static_cast<std::size_t>(declared) > out.Body.size()) {
          out.Failure = transportFailure{transportStop::closedEarly, {}, out.Body.size(),
                                         static_cast<std::size_t>(declared)};
          return out;
        }
        break;
      default: break;
    }
    return failed(transportStop::failed, curlMessage(s, rc));
  } catch (const std::bad_alloc&) {
    return failed(transportStop::outOfMemory);
  } catch (const std::exception& e) {
    return failed(transportStop::failed, e.what());
  }
}

}  // namespace httpcommon
}  // namespace pelorn
