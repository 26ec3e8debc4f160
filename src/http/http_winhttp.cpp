// The HTTP client over WinHTTP. One session serves the whole run and keeps
// a connect handle per host and port, so WinHTTP's pool reuses connections
// between the strictly sequential requests. Certificates are verified
// against the Windows certificate store; nothing here ever relaxes that.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "base/text.h"
#include "base/url.h"
#include "base/utf16.h"
#include "http/http.h"
#include "http/http_common.h"
#include "http/proxy.h"
#include "platform/env.h"

namespace pelorn {
namespace {

std::wstring widen(std::string_view utf8) {
  std::u16string u = utf8ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view wide) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// Header bytes are handed over one to one: WinHTTP puts the low byte of each
// code unit on the wire, which keeps every ASCII value exact.
std::wstring widenBytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out += static_cast<wchar_t>(c);
  return out;
}

std::string trimMessage(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  // Messages start in lower case, unless the first word is an acronym.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

struct localFree {
  void operator()(wchar_t* p) const { LocalFree(p); }
};

std::string systemMessage(DWORD code) {
  HMODULE module = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST
                       ? GetModuleHandleW(L"winhttp.dll")
                       : nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* raw = nullptr;
    DWORD n = FormatMessageW(flags, module, code, language, reinterpret_cast<wchar_t*>(&raw), 0,
                             nullptr);
    // Owned from here on, freed once whichever way this iteration ends.
    std::unique_ptr<wchar_t, localFree> buffer(raw);
    if (n == 0 || !buffer) continue;
    std::string text = trimMessage(narrow(std::wstring_view(buffer.get(), n)));
    if (!text.empty()) return fmt::format("{} (error {})", text, code);
  }
  return fmt::format("WinHTTP error {}", code);
}

// Readable texts for the failures a run meets in practice, the same on
// every Windows language; the rest come from the system's message tables.
std::string describe(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server sent an invalid response";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED: return "the response headers are too large";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS failure";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS failure: secure channel error";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "TLS failure: certificate not signed by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "TLS failure: certificate does not match the server name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS failure: certificate expired or not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "TLS failure: certificate revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "TLS failure: invalid certificate";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "out of memory";
    default: return systemMessage(code);
  }
}

// What the TLS layer reported about a failed handshake, as a text.
std::string describeTlsFlags(DWORD flags) {
  struct flagText {
    DWORD Flag;
    std::string_view Text;
  };
  static constexpr flagText texts[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate not signed by a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate does not match the server name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "certificate revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not meant for a server"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error"},
  };
  std::string text = "TLS failure";
  bool first = true;
  for (const flagText& t : texts) {
    if (!(flags & t.Flag)) continue;
    text += first ? ": " : ", ";
    text += t.Text;
    first = false;
  }
  return text;
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info &&
      length >= sizeof(DWORD)) {
    *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(info);
  }
}

// Closes the request handle when the request's time is up. A blocking
// WinHTTP call on the handle then fails; the per-call timeouts set before
// each call are the second line of defence.
class watchdog {
 public:
  watchdog(HINTERNET request, clock::time_point endAt)
      : request_(request), thread_([this, endAt] { watch(endAt); }) {}
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;
  ~watchdog() { stop(); }

  // Ends the watch; true when the handle was closed by it.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  void watch(clock::time_point endAt) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, endAt, [this] { return done_; })) return;
    fired_ = true;
    WinHttpCloseHandle(request_);
  }

  HINTERNET request_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// A request handle and its watchdog; the handle is closed exactly once.
struct activeRequest {
  HINTERNET Handle = nullptr;
  std::optional<watchdog> Watch;

  activeRequest() = default;
  activeRequest(const activeRequest&) = delete;
  activeRequest& operator=(const activeRequest&) = delete;
  ~activeRequest() {
    bool closed = Watch && Watch->stop();
    if (Handle && !closed) WinHttpCloseHandle(Handle);
  }
};

std::optional<std::wstring> queryString(HINTERNET request, DWORD info) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

// The milliseconds left until endAt, at least 1: WinHTTP reads 0 as "no limit".
int msLeft(clock::time_point endAt) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(endAt - clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 0x7FFFFFFF));
}

void limitNextCall(HINTERNET request, clock::time_point endAt) {
  int ms = msLeft(endAt);
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  DWORD value = static_cast<DWORD>(ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
}

struct target {
  std::string HostName;  // as in the URL, IPv6 in brackets
  std::wstring Host;
  INTERNET_PORT Port = 0;
  bool Secure = false;
  std::wstring Object;  // path and query
};

result<target> targetOf(std::string_view url) {
  result<urlParts> parts = parseURL(url);
  if (!parts) return std::unexpected(parts.error());
  target t;
  t.Secure = parts->Scheme == "https";
  std::string_view authority = parts->Authority;
  if (authority.find('@') != std::string_view::npos) return err("credentials in the URL are not supported");
  std::optional<hostPort> address = splitHostPort(authority);
  if (!address || address->Host.empty() ||
      (address->Host.starts_with('[') && !address->Host.ends_with(']'))) {
    return err("invalid host in URL");
  }
  std::string_view host = address->Host;
  int n = t.Secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!address->Port.empty()) {
    std::optional<int> port = parsePort(address->Port);
    if (!port) return err("invalid port in URL");
    n = *port;
  }
  t.HostName = std::string(host);
  t.Host = widen(host);
  t.Port = static_cast<INTERNET_PORT>(n);
  // Sent exactly as given; bytes outside ASCII are escaped rather than
  // left to WinHTTP's own conversion.
  std::string object = parts->Path.empty() ? "/" : parts->Path;
  if (!parts->RawQuery.empty()) object += "?" + parts->RawQuery;
  std::string escaped;
  for (unsigned char c : object) {
    if (c >= 0x80) {
      escaped += fmt::format("%{:02X}", c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  t.Object = widen(escaped);
  return t;
}

// How a request reaches its server: through the system's proxy
// configuration, direct, or through the named proxy "host:port".
const std::wstring routeSystem = L"";
const std::wstring routeDirect = L"direct";

struct route {
  std::wstring Name = routeSystem;
  std::optional<proxyServer> Proxy;  // for a named proxy
};

// The proxy variables are read for each request, as libcurl does: a
// setting that cannot be used fails the requests that need it, not the
// client. None of them set, the system's configuration applies.
result<route> routeFor(bool secure, std::string_view host) {
  envLookup env = [](const char* name) { return getEnv(name); };
  if (!proxyVariablesSet(env)) return route{};
  proxyChoice choice = chooseProxy(env, secure, host);
  if (choice.Variable.empty()) return route{routeDirect, std::nullopt};
  result<proxyServer> proxy = parseProxy(choice.Value);
  if (!proxy) return std::unexpected(proxy.error());
  std::wstring name = widen(fmt::format("{}:{}", proxy->Host, proxy->Port));
  return route{std::move(name), std::move(*proxy)};
}

}  // namespace

// A session and its one connect handle. Each server gets a session of its
// own, so a pooled connection, a TLS tunnel through a proxy above all, is
// only ever reused for the server it was made for.
struct serverSession {
  HINTERNET Session = nullptr;
  HINTERNET Connect = nullptr;
};

struct httpClientState {
  // Keyed by route, host and port. The route is chosen here rather than by
  // WinHTTP, which reads a proxy list only in its plain "host:port" form
  // everywhere.
  std::map<std::tuple<std::wstring, std::wstring, INTERNET_PORT>, serverSession> Servers;
};

namespace {

void destroyState(httpClientState* s) {
  for (auto& [key, server] : s->Servers) {
    if (server.Connect) WinHttpCloseHandle(server.Connect);
    if (server.Session) WinHttpCloseHandle(server.Session);
  }
  delete s;
}

HINTERNET openSession(const std::wstring& route) {
  const std::wstring agent = widen("pelorn/" PELORN_VERSION);
  HINTERNET session = nullptr;
  if (route == routeSystem) {
    // Windows before 8.1 knows only the older, static form of the
    // system's proxy configuration.
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) {
      session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    }
  } else if (route == routeDirect) {
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  } else {
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, route.c_str(),
                          WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session) {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  }
  return session;
}

result<HINTERNET> connectTo(httpClientState& s, const std::wstring& route, const target& t) {
  serverSession& server = s.Servers[std::tuple(route, t.Host, t.Port)];
  if (server.Connect) return server.Connect;
  if (!server.Session) server.Session = openSession(route);
  if (!server.Session) return err(fmt::format("initialising WinHTTP: {}", describe(GetLastError())));
  server.Connect = WinHttpConnect(server.Session, t.Host.c_str(), t.Port, 0);
  if (!server.Connect) return err(describe(GetLastError()));
  return server.Connect;
}

}  // namespace

result<httpClient> newHttpClient(std::chrono::milliseconds requestLimit) {
  try {
    httpClient client;
    client.State = {new httpClientState, destroyState};
    client.RequestLimit = requestLimit;
    // A WinHTTP that cannot start at all shows before the start line.
    HINTERNET probe = openSession(routeSystem);
    if (!probe) return err(fmt::format("initialising WinHTTP: {}", describe(GetLastError())));
    WinHttpCloseHandle(probe);
    return client;
  } catch (const std::exception& e) {
    return err(fmt::format("initialising WinHTTP: {}", e.what()));
  }
}

namespace httpcommon {

exchangeResult perform(httpClientState& s, const exchange& x) {
  exchangeResult out;
  auto failed = [&](transportStop stop, std::string text = {}) {
    out.Failure = stopped(stop, std::move(text));
    return std::move(out);
  };
  const httpRequest& request = x.Request;
  try {
    const clock::time_point endAt = clock::now() + x.Timeout;
    result<target> t = targetOf(request.URL);
    if (!t) return failed(transportStop::failed, t.error().Message);
    result<route> via = routeFor(t->Secure, t->HostName);
    if (!via) return failed(transportStop::failed, via.error().Message);
    result<HINTERNET> connect = connectTo(s, via->Name, *t);
    if (!connect) return failed(transportStop::failed, connect.error().Message);

    activeRequest active;
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                  (t->Secure ? WINHTTP_FLAG_SECURE : 0);
    active.Handle = WinHttpOpenRequest(*connect, widen(request.Method).c_str(), t->Object.c_str(),
                                       nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!active.Handle) return failed(transportStop::failed, describe(GetLastError()));
    HINTERNET h = active.Handle;

    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    if (via->Proxy && !via->Proxy->User.empty()) {
      std::wstring user = widen(via->Proxy->User), password = widen(via->Proxy->Password);
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                       static_cast<DWORD>(user.size()));
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                       static_cast<DWORD>(password.size()));
    }
    DWORD tlsFlags = 0;
    WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    std::wstring headers;
    for (const httpHeader& header : request.Headers) {
      headers += widenBytes(header.Name) + L": " + widenBytes(header.Value) + L"\r\n";
    }

    active.Watch.emplace(h, endAt);
    // Why a call failed: the time being up wins over whatever error the
    // cancelled call itself reported.
    auto why = [&](DWORD code) -> transportFailure {
      if (code == ERROR_WINHTTP_TIMEOUT || active.Watch->fired() || clock::now() >= endAt) {
        return stopped(transportStop::timedOut);
      }
      if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY) return stopped(transportStop::outOfMemory);
      if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE) return stopped(transportStop::invalidResponse);
      bool tlsError = code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
      if (tlsError && tlsFlags != 0) return stopped(transportStop::failed, describeTlsFlags(tlsFlags));
      return stopped(transportStop::failed, describe(code));
    };
    auto failedWith = [&](DWORD code) {
      out.Failure = why(code);
      return std::move(out);
    };

    const bool post = request.Method == "POST";
    const auto bodySize = static_cast<DWORD>(post ? request.Body.size() : 0);
    limitNextCall(h, endAt);
    if (!WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1),
                            post && bodySize > 0 ? const_cast<char*>(request.Body.data())
                                                 : WINHTTP_NO_REQUEST_DATA,
                            bodySize, bodySize, reinterpret_cast<DWORD_PTR>(&tlsFlags))) {
      return failedWith(GetLastError());
    }
    limitNextCall(h, endAt);
    if (!WinHttpReceiveResponse(h, nullptr)) {
      DWORD code = GetLastError();
      bool lost = code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      // The request went out whole and the connection ended without an answer.
      if (post && lost && !active.Watch->fired()) return failed(transportStop::notResent);
      return failedWith(code);
    }

    std::optional<std::wstring> code = queryString(h, WINHTTP_QUERY_STATUS_CODE);
    if (!code) return failedWith(GetLastError());
    statusLine line;
    line.Code = narrow(*code);
    line.Version = narrow(queryString(h, WINHTTP_QUERY_VERSION).value_or(L"HTTP/1.1"));
    line.Phrase = narrow(queryString(h, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
    std::optional<std::size_t> maxBody = x.OnHead(line);
    if (!maxBody) return failed(transportStop::invalidResponse);
    out.HeadAccepted = true;
    const int status = statusCode(line).value_or(0);

    bool ended = false;
    while (out.Body.size() < *maxBody) {
      limitNextCall(h, endAt);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(h, &available)) return failedWith(GetLastError());
      if (available == 0) {
        ended = true;
        break;
      }
      std::size_t want = std::min<std::size_t>({available, *maxBody - out.Body.size(), 1 << 16});
      std::size_t old = out.Body.size();
      out.Body.resize(old + want);
      DWORD got = 0;
      if (!WinHttpReadData(h, out.Body.data() + old, static_cast<DWORD>(want), &got)) {
        DWORD error = GetLastError();
        out.Body.resize(old);
        return failedWith(error);
      }
      out.Body.resize(old + got);
      if (got == 0) {
        ended = true;
        break;
      }
    }
    bool hasBody = status >= 200 && status != 204 && status != 304;
    if (ended && hasBody) {
      // WinHTTP reads a connection closed early as the end of the body; the
      // declared length tells the two apart.
      std::optional<std::wstring> declared = queryString(h, WINHTTP_QUERY_CONTENT_LENGTH);
      std::optional<std::int64_t> n = declared ? parseInt64(narrow(*declared)) : std::nullopt;
      if (n && *n >= 0 && static_cast<std::uint64_t>(*n) > out.Body.size()) {
        out.Failure = transportFailure{transportStop::closedEarly, {}, out.Body.size(),
                                       static_cast<std::size_t>(*n)};
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return failed(transportStop::outOfMemory);
  } catch (const std::exception& e) {
    return failed(transportStop::failed, e.what());
  }
}

}  // namespace httpcommon
}  // namespace pelorn
