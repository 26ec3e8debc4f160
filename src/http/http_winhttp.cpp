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
#include <exception>
#include <functional>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "base/limits.h"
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
  return utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// Header bytes are handed over one to one: WinHTTP puts the low byte of each
// code unit on the wire, which keeps every ASCII value exact.
std::wstring widenBytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out += static_cast<wchar_t>(c);
  return out;
}

struct localFree {
  void operator()(wchar_t* p) const { LocalFree(p); }
};

// The system's own text for an error code, as it gives it: in English where
// the system has it, else in its own language; empty when it has none.
std::string systemWords(DWORD code) {
  HMODULE module = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST
                       ? GetModuleHandleW(L"winhttp.dll")
                       : nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* raw = nullptr;
    DWORD n =
        FormatMessageW(flags, module, code, language, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    // Owned from here on, freed once whichever way this iteration ends.
    std::unique_ptr<wchar_t, localFree> buffer(raw);
    if (n == 0 || !buffer) continue;
    return narrow(std::wstring_view(buffer.get(), n));
  }
  return {};
}

using httpcommon::failureKind;
using httpcommon::phase;
namespace tlsProblem = httpcommon::tlsProblem;

// What kind of failure a WinHTTP error code is, and for a certificate the
// problem it names.
struct codeMeaning {
  failureKind Kind;
  unsigned TLSProblems = 0;
};
codeMeaning meaningOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return {failureKind::timedOut};
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return {failureKind::nameNotResolved};
    case ERROR_WINHTTP_CANNOT_CONNECT: return {failureKind::cannotConnect};
    case ERROR_WINHTTP_CONNECTION_ERROR: return {failureKind::connectionEnded};
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return {failureKind::invalidResponse};
    case ERROR_WINHTTP_OPERATION_CANCELLED: return {failureKind::cancelled};
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED: return {failureKind::headerTooLarge};
    case ERROR_WINHTTP_SECURE_FAILURE: return {failureKind::tls};
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return {failureKind::tls, tlsProblem::secureChannel};
    case ERROR_WINHTTP_SECURE_INVALID_CA: return {failureKind::tls, tlsProblem::untrustedIssuer};
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return {failureKind::tls, tlsProblem::nameMismatch};
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return {failureKind::tls, tlsProblem::outOfDate};
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return {failureKind::tls, tlsProblem::revoked};
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return {failureKind::tls, tlsProblem::invalidCertificate};
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return {failureKind::outOfMemory};
    default: return {failureKind::other};
  }
}

// The problems the TLS layer reported through the status callback.
unsigned problemsOf(DWORD flags) {
  static constexpr std::pair<DWORD, unsigned> problems[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, tlsProblem::untrustedIssuer},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, tlsProblem::nameMismatch},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, tlsProblem::outOfDate},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, tlsProblem::revoked},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, tlsProblem::revocationUnchecked},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, tlsProblem::notForServers},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, tlsProblem::invalidCertificate},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, tlsProblem::secureChannel},
  };
  unsigned out = 0;
  for (auto [flag, problem] : problems) {
    if (flags & flag) out |= problem;
  }
  return out;
}

httpcommon::transportFailure failureOf(phase at, DWORD code) {
  codeMeaning m = meaningOf(code);
  httpcommon::transportFailure f =
      httpcommon::failure(at, m.Kind, systemWords(code), static_cast<long>(code));
  f.TLSProblems = m.TLSProblems;
  return f;
}

// Closes the request handle when the request's time is up, or when its
// connection is not up by connectEnd. A blocking WinHTTP call on the handle
// then fails; the per-call timeouts set before each call are the second
// line of defence. A name lookup under way is not cut short by closing the
// handle: WinHTTP gives it up at its resolve timeout.
class watchdog {
 public:
  watchdog(HINTERNET request, clock::time_point connectEnd, clock::time_point endAt)
      : request_(request), thread_([this, connectEnd, endAt] { watch(connectEnd, endAt); }) {}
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

  // True when it closed the handle because the connection was not up.
  bool firedConnecting() {
    std::lock_guard lock(mutex_);
    return fired_ && !connected_;
  }

  // The connection is up: only the request's own end applies from here on.
  void connected() {
    {
      std::lock_guard lock(mutex_);
      connected_ = true;
    }
    wake_.notify_all();
  }

 private:
  void watch(clock::time_point connectEnd, clock::time_point endAt) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_until(lock, connectEnd, [this] { return done_ || connected_; })) {
      fired_ = true;
      WinHttpCloseHandle(request_);
      return;
    }
    if (wake_.wait_until(lock, endAt, [this] { return done_; })) return;
    fired_ = true;
    WinHttpCloseHandle(request_);
  }

  HINTERNET request_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool connected_ = false;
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

// What the status callback learns of one request.
struct requestEvents {
  watchdog* Watch = nullptr;
  DWORD TLSFlags = 0;  // the problems of a failed handshake
  bool Sent = false;   // the request went out whole
};

// WinHTTP is about to send the request once the connection is up (name,
// tunnel, TCP, TLS): from then on only the request's own end applies. The
// call that sends may also wait for the answer (wine's does), so its return
// is too late to tell.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (!context) return;
  auto& events = *reinterpret_cast<requestEvents*>(context);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) events.TLSFlags |= *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      if (events.Watch) events.Watch->connected();
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: events.Sent = true; break;
    default: break;
  }
}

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

// The connection's part (name resolution, TCP connect) ends at connectEnd.
void limitNextCall(HINTERNET request, clock::time_point endAt,
                   std::optional<clock::time_point> connectEnd = std::nullopt) {
  int ms = msLeft(endAt);
  int connectMs = connectEnd ? std::min(ms, msLeft(*connectEnd)) : ms;
  WinHttpSetTimeouts(request, connectMs, connectMs, ms, ms);
  DWORD value = static_cast<DWORD>(ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
}

// A target as WinHTTP takes it. The object is sent exactly as given;
// bytes outside ASCII are escaped rather than left to WinHTTP's own
// conversion.
struct wideTarget {
  std::wstring Host;
  INTERNET_PORT Port = 0;
  std::wstring Object;
};

wideTarget widenTarget(const httpcommon::target& t) {
  std::string escaped;
  for (unsigned char c : t.Object) {
    if (c >= 0x80) {
      escaped += fmt::format("%{:02X}", c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return {widen(t.Host), static_cast<INTERNET_PORT>(t.Port), widen(escaped)};
}

// How a request reaches its server: through the system's proxy
// configuration, direct, or through the named proxy "host:port".
const std::wstring routeSystem = L"";
const std::wstring routeDirect = L"direct";

struct route {
  std::wstring Name = routeSystem;
  std::optional<proxyServer> Proxy;  // for a named proxy
};

// The proxy variables, as read when the client was made, apply to each
// request as libcurl applies them: a setting that cannot be used fails the
// requests that need it, not the client. None of them set, the system's
// configuration applies.
result<route> routeFor(const proxySettings& env, bool secure, std::string_view host) {
  if (!proxyVariablesSet(std::cref(env))) return route{};
  proxyChoice choice = chooseProxy(std::cref(env), secure, host);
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
  int Answered = 0;  // requests answered through it: its pool may hold a connection
};

struct httpClientState {
  proxySettings Proxy;
  // Keyed by route, host and port. The route is chosen here rather than by
  // WinHTTP, which reads a proxy list only in its plain "host:port" form
  // everywhere.
  std::map<std::tuple<std::wstring, std::wstring, INTERNET_PORT>, serverSession> Servers;
};

namespace {

void closeServer(serverSession& server) {
  if (server.Connect) WinHttpCloseHandle(server.Connect);
  if (server.Session) WinHttpCloseHandle(server.Session);
  server = serverSession{};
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

// The server's session, a new one when fresh is set.
std::expected<serverSession*, httpcommon::transportFailure> connectTo(httpClientState& s,
                                                                      const std::wstring& route,
                                                                      const wideTarget& t,
                                                                      bool fresh) {
  serverSession& server = s.Servers[std::tuple(route, t.Host, t.Port)];
  if (fresh) closeServer(server);
  if (server.Connect) return &server;
  if (!server.Session) server.Session = openSession(route);
  if (!server.Session) return std::unexpected(failureOf(phase::setup, GetLastError()));
  server.Connect = WinHttpConnect(server.Session, t.Host.c_str(), t.Port, 0);
  if (!server.Connect) return std::unexpected(failureOf(phase::connect, GetLastError()));
  return &server;
}

// The header fields of a response, from WinHTTP's copy of its head; the
// status line is left out.
std::vector<httpHeader> fieldsOf(std::wstring_view raw) {
  std::vector<httpHeader> fields;
  std::string head = narrow(raw);
  std::string_view rest = head;
  bool first = true;
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (first || line.empty()) {
      first = false;
      continue;
    }
    fields.push_back(httpcommon::splitField(line));
  }
  return fields;
}

}  // namespace

namespace httpcommon {

const transportTraits thisTransport{"WinHTTP", false, true};

std::expected<httpClientState*, transportFailure> openTransport(const proxySettings& proxy) {
  try {
    // A WinHTTP that cannot start at all shows before the start line.
    HINTERNET probe = openSession(routeSystem);
    if (!probe) return std::unexpected(failureOf(phase::setup, GetLastError()));
    WinHttpCloseHandle(probe);
    return new httpClientState{proxy, {}};
  } catch (const std::exception& e) {
    return std::unexpected(failure(phase::setup, failureKind::other, e.what()));
  }
}

void closeTransport(httpClientState* s) {
  for (auto& [key, server] : s->Servers) closeServer(server);
  delete s;
}

namespace {

// One exchange under way: its request handle and watchdog, and what the
// status callback learns.
struct openedRequest {
  activeRequest Active;
  requestEvents Events;
  std::optional<route> Via;
  serverSession* Server = nullptr;
  clock::time_point ConnectEnd, EndAt;
};

// What a failed call means: the time being up wins over whatever error the
// cancelled call itself reported.
transportFailure failedCall(openedRequest& o, phase at, DWORD code) {
  transportFailure f = failureOf(at, code);
  if (o.Active.Watch->firedConnecting()) {
    f.Kind = failureKind::timedOut;
    f.Phase = phase::connect;
  } else if (code == ERROR_WINHTTP_TIMEOUT || o.Active.Watch->fired() || clock::now() >= o.EndAt) {
    f.Kind = failureKind::timedOut;
  } else if (f.Kind == failureKind::tls && o.Events.TLSFlags != 0) {
    f.TLSProblems = problemsOf(o.Events.TLSFlags);
  }
  return f;
}

void setProxyLogin(HINTERNET h, const proxyServer& proxy) {
  std::wstring user = widen(proxy.User), password = widen(proxy.Password);
  WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
  WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                   static_cast<DWORD>(password.size()));
}

// The server's session and a request handle with this run's options, its
// watchdog started.
std::optional<transportFailure> openRequest(httpClientState& s, const exchange& x, openedRequest& o,
                                            exchangeRecord& out) {
  const clock::time_point start = clock::now();
  o.EndAt = start + x.Timeout;
  o.ConnectEnd = start + x.ConnectTimeout;
  result<target> parsed = targetOf(x.Request.URL);
  if (!parsed) return failure(phase::setup, failureKind::badSetting, parsed.error().Message);
  const wideTarget t = widenTarget(*parsed);
  result<route> via = routeFor(s.Proxy, parsed->Secure, parsed->Host);
  if (!via) return failure(phase::proxy, failureKind::badSetting, via.error().Message);
  o.Via = std::move(*via);
  auto server = connectTo(s, o.Via->Name, t, x.FreshConnection);
  if (!server) return server.error();
  o.Server = *server;
  // WinHTTP does not say whether its pool gave a kept connection.
  out.Connection = o.Server->Answered > 0 ? connectionUse::unknown : connectionUse::fresh;
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                (parsed->Secure ? WINHTTP_FLAG_SECURE : 0);
  HINTERNET h =
      WinHttpOpenRequest(o.Server->Connect, widen(x.Request.Method).c_str(), t.Object.c_str(),
                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!h) return failureOf(phase::setup, GetLastError());
  o.Active.Handle = h;
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
  if (x.MaxHead < 0x7FFFFFFF) {
    DWORD maxHead = static_cast<DWORD>(x.MaxHead);
    WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &maxHead, sizeof maxHead);
  }
  if (o.Via->Proxy && !o.Via->Proxy->User.empty()) setProxyLogin(h, *o.Via->Proxy);
  WinHttpSetStatusCallback(
      h, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  o.Active.Watch.emplace(h, o.ConnectEnd, o.EndAt);
  o.Events.Watch = &*o.Active.Watch;
  return std::nullopt;
}

// Connects (name, tunnel, TCP, TLS) and sends the request.
std::optional<transportFailure> sendRequest(const exchange& x, openedRequest& o,
                                            exchangeRecord& out) {
  const httpRequest& request = x.Request;
  std::wstring headers;
  for (const httpHeader& header : request.Headers) {
    headers += widenBytes(header.Name) + L": " + widenBytes(header.Value) + L"\r\n";
  }
  const bool post = request.Method == "POST";
  const auto bodySize = static_cast<DWORD>(post ? request.Body.size() : 0);
  HINTERNET h = o.Active.Handle;
  limitNextCall(h, o.EndAt, o.ConnectEnd);
  out.Sends = 1;
  BOOL sent = WinHttpSendRequest(
      h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
      headers.empty() ? 0 : static_cast<DWORD>(-1),
      post && bodySize > 0 ? const_cast<char*>(request.Body.data()) : WINHTTP_NO_REQUEST_DATA,
      bodySize, bodySize, reinterpret_cast<DWORD_PTR>(&o.Events));
  out.Sent = o.Events.Sent || sent;
  if (sent) return std::nullopt;
  DWORD error = GetLastError();
  phase at = out.Connection == connectionUse::fresh ? phase::connect : phase::send;
  if (out.Sent) at = phase::receive;
  if (meaningOf(error).Kind == failureKind::tls) at = phase::tls;
  return failedCall(o, at, error);
}

// Waits for the final head (WinHTTP reads past interim ones itself) and
// hands it to OnHead: the body limit it gives, or a failure.
std::expected<std::size_t, transportFailure> readHead(const exchange& x, openedRequest& o,
                                                      exchangeRecord& out) {
  HINTERNET h = o.Active.Handle;
  o.Active.Watch->connected();
  limitNextCall(h, o.EndAt);
  if (!WinHttpReceiveResponse(h, nullptr)) {
    return std::unexpected(failedCall(o, phase::receive, GetLastError()));
  }
  std::optional<std::wstring> code = queryString(h, WINHTTP_QUERY_STATUS_CODE);
  if (!code) return std::unexpected(failedCall(o, phase::receive, GetLastError()));
  responseHead head;
  head.Status.Code = narrow(*code);
  head.Status.Version = narrow(queryString(h, WINHTTP_QUERY_VERSION).value_or(L"HTTP/1.1"));
  head.Status.Phrase = narrow(queryString(h, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
  std::wstring raw = queryString(h, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L"");
  if (raw.size() > x.MaxHead) {
    return std::unexpected(failure(phase::receive, failureKind::headerTooLarge));
  }
  head.Fields = fieldsOf(raw);
  o.Server->Answered++;
  headVerdict verdict = x.OnHead(head);
  if (verdict.What != headVerdict::read) {
    return std::unexpected(failure(phase::receive, failureKind::cancelled));
  }
  out.HeadRead = true;
  return verdict.Limit;
}

// Reads the body up to limit; what is left of it goes into out.Rest.
std::optional<transportFailure> readBody(openedRequest& o, std::size_t limit, exchangeRecord& out) {
  HINTERNET h = o.Active.Handle;
  while (out.Body.size() < limit) {
    limitNextCall(h, o.EndAt);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h, &available)) {
      out.Rest = bodyRest::lost;
      return failedCall(o, phase::receive, GetLastError());
    }
    if (available == 0) return std::nullopt;
    std::size_t want =
        std::min<std::size_t>({available, limit - out.Body.size(), limits::winhttpRead});
    std::size_t old = out.Body.size();
    out.Body.resize(old + want);
    DWORD got = 0;
    if (!WinHttpReadData(h, out.Body.data() + old, static_cast<DWORD>(want), &got)) {
      DWORD error = GetLastError();
      out.Body.resize(old);
      out.Rest = bodyRest::lost;
      return failedCall(o, phase::receive, error);
    }
    out.Body.resize(old + got);
    if (got == 0) return std::nullopt;
  }
  out.Rest = bodyRest::unread;
  return std::nullopt;
}

}  // namespace

exchangeRecord perform(httpClientState& s, const exchange& x) {
  exchangeRecord out;
  try {
    openedRequest o;
    std::optional<transportFailure> failed = openRequest(s, x, o, out);
    if (!failed) failed = sendRequest(x, o, out);
    if (!failed) {
      std::expected<std::size_t, transportFailure> limit = readHead(x, o, out);
      failed = limit ? readBody(o, *limit, out) : std::optional(limit.error());
    }
    out.Failure = std::move(failed);
  } catch (const std::bad_alloc&) {
    out.Failure = failure(phase::setup, failureKind::outOfMemory);
  } catch (const std::exception& e) {
    out.Failure = failure(phase::setup, failureKind::other, e.what());
  }
  return out;
}

}  // namespace httpcommon
}  // namespace pelorn
