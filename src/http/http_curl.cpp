// The HTTP client over libcurl. One easy handle serves the whole run, so
// connections (and TLS sessions, and the CA store) are reused between the
// strictly sequential requests.
#include <curl/curl.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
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
  int Sends = 0;               // times libcurl was about to send the request
  int Sockets = 0;             // sockets libcurl made for new connections
  bool ResendRefused = false;  // MaySendAgain said no

  httpcommon::responseHead Head;  // the head being read
  bool InHead = false;            // its status line has come, its end not yet
  bool FinalHeaders = false;      // OnHead took a head as the final one
  bool Refused = false;           // OnHead refused one
  std::size_t HeadBytes = 0;      // of every head so far
  bool HeadTooLarge = false;

  std::size_t MaxBody = 0;
  std::string Body;
  bool StoppedAtLimit = false;
};

// libcurl hands over the head a line at a time: the status line, the
// fields, and an empty line at its end. False stops the transfer.
bool onHeadLine(transfer& t, std::string_view line) {
  if (!t.InHead) {
    t.Head = {httpcommon::splitStatusLine(line), {}};
    t.InHead = true;
    return true;
  }
  if (!line.empty()) {
    t.Head.Fields.push_back(httpcommon::splitField(line));
    return true;
  }
  t.InHead = false;
  httpcommon::headVerdict v = t.Exchange->OnHead(t.Head);
  if (v.What == httpcommon::headVerdict::interim) return true;
  if (v.What == httpcommon::headVerdict::refuse) {
    t.Refused = true;
    return false;
  }
  t.FinalHeaders = true;
  t.MaxBody = v.Limit;
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<transfer*>(user);
  std::size_t n = size * count;
  // Trailers of a chunked body also come here; they are of no interest.
  if (t.FinalHeaders) return n;
  t.HeadBytes += n;
  if (t.HeadBytes > t.Exchange->MaxHead) {
    t.HeadTooLarge = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    return onHeadLine(t, line) ? n : 0;
  } catch (...) {
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<transfer*>(user);
  std::size_t n = size * count;
  if (!t.FinalHeaders) return 0;
  try {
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

int onSocket(void* user, curl_socket_t, curlsocktype) noexcept {
  static_cast<transfer*>(user)->Sockets++;
  return CURL_SOCKOPT_OK;
}

// libcurl calls this on the connection it is about to send the request on:
// once, and again for every retry on a fresh connection, which it makes when
// a reused one failed or closed before any answer came.
int onBeforeSend(void* user, char*, char*, int, int) noexcept {
  auto& t = *static_cast<transfer*>(user);
  if (t.Sends++ == 0) return CURL_PREREQFUNC_OK;
  try {
    if (t.Exchange->MaySendAgain()) return CURL_PREREQFUNC_OK;
  } catch (...) {
  }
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
  // The proxy variables as read when the client was made: libcurl is given
  // each request's proxy, and reads none of them itself.
  proxySettings Proxy;
};

namespace {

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
    for (CURLoption option :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
      set(option, static_cast<const char*>(nullptr));
    }
    if (set.First != CURLE_OK)
      return err(fmt::format("setting up libcurl: {}", curl_easy_strerror(set.First)));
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

httpcommon::transportFailure setupFailure(CURLcode rc, std::string words = {}) {
  using httpcommon::failureKind;
  return httpcommon::failure(
      httpcommon::phase::setup,
      rc == CURLE_OUT_OF_MEMORY ? failureKind::outOfMemory : failureKind::other,
      words.empty() ? std::string(curl_easy_strerror(rc)) : std::move(words), rc);
}

// What kind of failure a libcurl code is.
httpcommon::failureKind kindOf(CURLcode rc) {
  using httpcommon::failureKind;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return failureKind::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return failureKind::nameNotResolved;
    case CURLE_COULDNT_CONNECT: return failureKind::cannotConnect;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return failureKind::connectionEnded;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return failureKind::protocolError;
    // The URL's scheme was checked before: libcurl means the response's
    // version or status code, or an HTTP/0.9 answer.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY: return failureKind::invalidResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return failureKind::tls;
    case CURLE_ABORTED_BY_CALLBACK: return failureKind::cancelled;
    case CURLE_OUT_OF_MEMORY: return failureKind::outOfMemory;
    default: return failureKind::other;
  }
}

// How far the transfer got before it stopped, from libcurl's timers (zero
// for a step not reached).
httpcommon::phase phaseOf(CURL* handle, bool reused, bool secure) {
  curl_off_t connected = 0, secured = 0, sending = 0;
  long tunnel = 0;
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured);
  curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sending);
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  if (reused || sending > 0) return httpcommon::phase::receive;
  if (connected == 0) return httpcommon::phase::connect;
  if (tunnel != 0 && tunnel / 100 != 2) return httpcommon::phase::proxy;
  if (secure && secured == 0) return httpcommon::phase::tls;
  return httpcommon::phase::send;
}

}  // namespace

namespace httpcommon {

const transportTraits thisTransport{"libcurl", true, false};

std::expected<httpClientState*, transportFailure> openTransport(const proxySettings& proxySet) {
  static CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initResult != CURLE_OK) return std::unexpected(setupFailure(initResult));
  std::unique_ptr<httpClientState, void (*)(httpClientState*)> state{new httpClientState,
                                                                     closeTransport};
  httpClientState& s = *state;
  s.Handle = curl_easy_init();
  if (!s.Handle) return std::unexpected(setupFailure(CURLE_FAILED_INIT));

  optionSetter set{s.Handle};
  set(CURLOPT_ERRORBUFFER, s.ErrorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, "pelorn/" PELORN_VERSION);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  // The proxy's answer to a CONNECT is not handed on as a response head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The request's own headers (the credential among them) go to the server
  // only, never to a proxy.
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_PREREQFUNCTION, onBeforeSend);
  set(CURLOPT_SOCKOPTFUNCTION, onSocket);
  // NO_PROXY is applied when each request's proxy is chosen (setProxy).
  set(CURLOPT_NOPROXY, "");
  s.Proxy = proxySet;
  if (set.First != CURLE_OK) return std::unexpected(setupFailure(set.First));
  if (result<void> trust = setUpTrust(s); !trust) {
    return std::unexpected(failure(phase::setup, failureKind::badSetting, trust.error().Message));
  }
  return state.release();
}

void closeTransport(httpClientState* s) {
  if (s->Handle) curl_easy_cleanup(s->Handle);
  delete s;
}

namespace {

// The proxy of a request by the proxy variables' rules, or none (the empty
// text). A proxy setting with credentials is handed over taken apart by
// the rule every message hides them by (they end at the last "@"), so that
// libcurl neither uses nor quotes a part of the password as a host.
void setProxy(httpClientState& s, const httpRequest& request, optionSetter& set) {
  result<target> t = targetOf(request.URL);
  proxyChoice proxy = t ? chooseProxy(std::cref(s.Proxy), t->Secure, t->Host) : proxyChoice{};
  proxyLogin login = splitProxyLogin(proxy.Value);
  const bool split = login.HasCredentials && !login.Address.empty();
  set(CURLOPT_PROXY, split ? login.Address.c_str() : proxy.Value.c_str());
  set(CURLOPT_PROXYUSERNAME, split ? login.User.c_str() : static_cast<const char*>(nullptr));
  set(CURLOPT_PROXYPASSWORD, split ? login.Password.c_str() : static_cast<const char*>(nullptr));
}

// The request's headers as libcurl takes them, and the options of this
// request; false when one could not be set.
CURLcode setRequest(httpClientState& s, const exchange& x, transfer& t, headerList& headers) {
  const httpRequest& request = x.Request;
  const bool post = request.Method == "POST";
  bool haveContentType = false;
  for (const httpHeader& h : request.Headers) {
    haveContentType = haveContentType || curl_strequal(h.Name.c_str(), "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!headers.add(h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value)) {
      return CURLE_OUT_OF_MEMORY;
    }
  }
  // No 100-continue round trip, and no form content type of libcurl's own.
  if (post && (!headers.add("Expect:") || (!haveContentType && !headers.add("Content-Type:")))) {
    return CURLE_OUT_OF_MEMORY;
  }
  optionSetter set{s.Handle};
  setProxy(s, request, set);
  set(CURLOPT_URL, request.URL.c_str());
  set(CURLOPT_HTTPHEADER, headers.List);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PREREQDATA, &t);
  set(CURLOPT_SOCKOPTDATA, &t);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(x.Timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(x.ConnectTimeout.count()));
  set(CURLOPT_FRESH_CONNECT, x.FreshConnection ? 1L : 0L);
  if (post) {
    // The body from memory: libcurl sends it with the header block, in one
    // write.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    set(CURLOPT_POSTFIELDS, request.Body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return set.First;
}

// Nothing of a request may outlive it in the handle.
void clearRequest(httpClientState& s) {
  curl_easy_setopt(s.Handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(s.Handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(s.Handle, CURLOPT_FRESH_CONNECT, 0L);
}

// What went out, and over which connection.
void recordSending(httpClientState& s, const exchange& x, const transfer& t, exchangeRecord& out) {
  long newConnections = 1;
  curl_easy_getinfo(s.Handle, CURLINFO_NUM_CONNECTS, &newConnections);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(s.Handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  long requestBytes = 0;
  curl_easy_getinfo(s.Handle, CURLINFO_REQUEST_SIZE, &requestBytes);
  const bool post = x.Request.Method == "POST";
  out.Sends = t.Sends;
  out.Sent =
      requestBytes > 0 && static_cast<std::size_t>(uploaded) >= (post ? x.Request.Body.size() : 0);
  // A connection that failed to come up is not counted as a new one.
  out.Connection =
      newConnections == 0 && t.Sockets == 0 ? connectionUse::reused : connectionUse::fresh;
}

// The head and the body as read, and what is left of the body.
void recordReading(transfer& t, CURLcode rc, exchangeRecord& out) {
  out.HeadRead = t.FinalHeaders;
  out.Body = std::move(t.Body);
  if (!out.HeadRead || rc == CURLE_OK) return;
  // The limit reached, what libcurl found after it is of no concern.
  out.Rest = t.StoppedAtLimit || out.Body.size() >= t.MaxBody ? bodyRest::unread : bodyRest::lost;
}

transportFailure failureOf(httpClientState& s, const exchange& x, const transfer& t, CURLcode rc,
                           connectionUse connection) {
  transportFailure f;
  f.Phase =
      phaseOf(s.Handle, connection == connectionUse::reused, x.Request.URL.starts_with("https:"));
  f.Kind = kindOf(rc);
  f.Code = rc;
  if (t.Refused || t.ResendRefused) {
    // The exchange stopped itself: a head refused, or a resend the rules
    // refused, after the kept connection ended.
    f.Kind = t.ResendRefused ? failureKind::connectionEnded : failureKind::cancelled;
  } else if (t.HeadTooLarge ||
             (rc == CURLE_OUT_OF_MEMORY && !t.FinalHeaders && f.Phase == phase::receive)) {
    // libcurl takes a header line of at most 100 KiB and reports a longer
    // one as out of memory.
    f.Kind = failureKind::headerTooLarge;
  }
  f.Words = curlMessage(s, rc);
  return f;
}

}  // namespace

exchangeRecord perform(httpClientState& s, const exchange& x) {
  exchangeRecord out;
  try {
    headerList headers;
    transfer t;
    t.Exchange = &x;
    if (CURLcode rc = setRequest(s, x, t, headers); rc != CURLE_OK) {
      clearRequest(s);
      out.Failure = setupFailure(rc);
      return out;
    }
    s.ErrorBuffer[0] = '\0';
    CURLcode rc = curl_easy_perform(s.Handle);
    clearRequest(s);
    recordSending(s, x, t, out);
    if (t.ResendRefused) {
      // It went out on the kept connection before libcurl asked.
      out.Sent = true;
      out.Connection = connectionUse::reused;
    }
    recordReading(t, rc, out);
    if (rc == CURLE_OK || out.Rest == bodyRest::unread) return out;
    out.Failure = failureOf(s, x, t, rc, out.Connection);
    return out;
  } catch (const std::bad_alloc&) {
    out.Failure = failure(phase::setup, failureKind::outOfMemory);
    return out;
  } catch (const std::exception& e) {
    out.Failure = failure(phase::setup, failureKind::other, e.what());
    return out;
  }
}

}  // namespace httpcommon
}  // namespace pelorn
