// The HTTP client over libcurl. One easy handle serves the whole run, so
// connections (and TLS sessions, and the CA store) are reused between the
// strictly sequential requests.
#include <curl/curl.h>

#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <tuple>

#include "platform/env.h"
#include "platform/http.h"
#include "platform/http_common.h"

namespace pelorn {
namespace {

// What one transfer collects through the callbacks.
struct transfer {
  const bodyLimit* Limit = nullptr;
  bool Post = false;
  int Sends = 0;               // times libcurl was about to send the request
  bool ResendRefused = false;  // a second send of the POST was stopped

  // The status line of the response being read; interim 1xx responses are
  // replaced by the next one.
  int Status = 0;
  bool Http1 = false;
  std::string Phrase;
  bool FinalHeaders = false;  // the final response's header block has ended

  std::size_t MaxBody = 0;
  std::string Body;
  bool StoppedAtLimit = false;
};

void parseStatusLine(transfer& t, std::string_view line) {
  // "HTTP/1.1 404 Not Found", "HTTP/2 200 " (libcurl writes one for HTTP/2).
  t.Status = 0;
  t.Phrase.clear();
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view version = line.substr(5, space - 5);
  t.Http1 = version.starts_with("1.");
  std::string_view rest = line.substr(space + 1);
  int code = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    code = code * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits != 3) return;
  t.Status = code;
  if (t.Http1 && rest.size() > 4 && rest[3] == ' ') t.Phrase = std::string(rest.substr(4));
}

void finishHeaders(transfer& t) {
  t.FinalHeaders = true;
  t.MaxBody = *t.Limit ? (*t.Limit)(t.Status) : unlimitedBody;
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
      parseStatusLine(t, line);
    } else if (line.empty() && (t.Status < 100 || t.Status >= 200)) {
      finishHeaders(t);
    }
  } catch (...) {
    return 0;  // aborts the transfer
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<transfer*>(user);
  std::size_t n = size * count;
  try {
    if (!t.FinalHeaders) finishHeaders(t);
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
  std::chrono::milliseconds RequestLimit{};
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

// libcurl built for Debian names both the system CA bundle and the hashed
// directory that update-ca-certificates makes from the same certificates.
// With a directory set, libcurl parses the whole bundle again for every
// connection; with the bundle alone it parses it once and shares the store
// between the run's connections. The trusted certificates stay the same.
void useSystemBundleOnly(CURL* handle) {
  char* bundle = nullptr;
  char* dir = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle) != CURLE_OK || !bundle) return;
  if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &dir) != CURLE_OK || !dir) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(bundle, ec)) return;
  curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

}  // namespace

result<httpClient> newHttpClient(std::chrono::milliseconds requestLimit) {
  static CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initResult != CURLE_OK) {
    return err(fmt::format("initialising libcurl: {}", curl_easy_strerror(initResult)));
  }
  httpClient client;
  client.State = {new httpClientState, destroyState};
  httpClientState& s = *client.State;
  s.RequestLimit = requestLimit;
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
  if (set.First != CURLE_OK) {
    return err(fmt::format("setting up libcurl: {}", curl_easy_strerror(set.First)));
  }
  // The same variables curl and the OpenSSL tools honour for the CA store.
  bool namedStore = false;
  for (auto [name, option, proxyOption] :
       {std::tuple{"SSL_CERT_FILE", CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO},
        std::tuple{"SSL_CERT_DIR", CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH}}) {
    std::string value = getEnv(name);
    if (value.empty()) continue;
    namedStore = true;
    set(option, value.c_str());
    set(proxyOption, value.c_str());
    if (set.First != CURLE_OK) {
      return err(fmt::format("using {}: {}", name, curl_easy_strerror(set.First)));
    }
  }
  if (!namedStore) useSystemBundleOnly(s.Handle);
  return client;
}

result<httpResponse> send(httpClient& client, const runDeadline& deadline,
                          const httpRequest& request, const bodyLimit& limit) {
  if (result<void> ok = httpcommon::checkRequest(request); !ok) return std::unexpected(ok.error());
  httpClientState& s = *client.State;
  std::string label = httpcommon::requestLabel(request);
  auto fail = [&](std::string_view why) { return err(fmt::format("{}: {}", label, why)); };

  std::optional<httpcommon::requestBudget> budget =
      httpcommon::budgetFor(deadline, s.RequestLimit, clock::now());
  if (!budget) return fail(httpcommon::deadlineExceeded);

  const bool post = request.Method == "POST";
  headerList headers;
  bool haveContentType = false;
  for (const httpHeader& h : request.Headers) {
    haveContentType = haveContentType || curl_strequal(h.Name.c_str(), "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!headers.add(h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value)) {
      return fail("out of memory");
    }
  }
  if (post) {
    // No 100-continue round trip, and no form content type of libcurl's own.
    if (!headers.add("Expect:")) return fail("out of memory");
    if (!haveContentType && !headers.add("Content-Type:")) return fail("out of memory");
  }

  const clock::time_point requestEnd = clock::now() + budget->Timeout;
  transfer t;
  t.Limit = &limit;
  t.Post = post;
  optionSetter set{s.Handle};
  set(CURLOPT_URL, request.URL.c_str());
  set(CURLOPT_HTTPHEADER, headers.List);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PREREQDATA, &t);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(budget->Timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(budget->Timeout.count()));
  if (post) {
    // The body from memory: libcurl sends it with the header block, in one
    // write. onBeforeSend keeps it from being sent twice.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    set(CURLOPT_POSTFIELDS, request.Body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (set.First != CURLE_OK) return fail(curl_easy_strerror(set.First));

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
      t.Status == 0 && newConnections == 0 && left.count() > 0) {
    t = transfer{};
    t.Limit = &limit;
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

  bool complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.StoppedAtLimit);
  std::string why;
  if (!complete) {
    bool deadlineHit = rc == CURLE_OPERATION_TIMEDOUT &&
                       (budget->DeadlineBound || clock::now() >= deadline.Expires);
    if (deadlineHit) {
      why = std::string(httpcommon::deadlineExceeded);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.ResendRefused) {
      // A reused connection dropped after the request had gone out; it may
      // have taken effect, so it is not sent a second time.
      why = "connection lost after the request was sent; not sent again";
    } else {
      why = curlMessage(s, rc);
    }
    if (!t.FinalHeaders) return fail(why);
  }

  httpResponse response;
  if (t.Status == 0) {
    long code = 0;
    curl_easy_getinfo(s.Handle, CURLINFO_RESPONSE_CODE, &code);
    t.Status = static_cast<int>(code);
  }
  response.Status = t.Status;
  response.StatusText = httpcommon::statusText(t.Status, t.Http1 ? t.Phrase : std::string());
  response.Body = std::move(t.Body);
  if (!complete) response.BodyError = makeError(fmt::format("{}: reading response body: {}", label, why));
  return response;
}

}  // namespace pelorn
