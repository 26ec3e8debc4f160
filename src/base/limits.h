#pragma once
// Every bound the program holds a peer, a file or itself to, with why it
// has its value. Code elsewhere names them rather than writing their
// values out, its messages included (sizeText shows a size).
#include <chrono>
#include <cstddef>

namespace pelorn::limits {

// Of an echo's 200 answer, the bytes judged: the longest address text with
// a zone is far shorter, and a page in its place is refused on its start.
inline constexpr std::size_t echoAnswer = 128;
// Of an echo's error answer, the bytes shown: enough for a proxy's or a
// captive portal's message, short enough for one warning line.
inline constexpr std::size_t echoErrorBody = 512;
// Of the API's error answer, the bytes shown: its JSON error objects are a
// few hundred bytes, with details rarely more.
inline constexpr std::size_t apiErrorBody = 2048;
// Of an API answer that is decoded: far more than any zone list or record
// set answer holds, and a bound on what a peer can make the run keep.
inline constexpr std::size_t decodedBody = 1024 * 1024;
// Of an answer no operation interprets, read so that its connection can
// carry the next request; a longer one costs a new connection, no more.
inline constexpr std::size_t drainedBody = 64 * 1024;
// Of all the header lines of a response together: real peers send under
// 2 KiB, and WinHTTP takes no more than this by default either.
inline constexpr std::size_t responseHead = 64 * 1024;
// Of one read from WinHTTP: the size of its own buffers.
inline constexpr std::size_t winhttpRead = 64 * 1024;
// Of a NO_PROXY entry read as an IPv4 network: the longest valid one,
// "255.255.255.255/32", is far shorter.
inline constexpr std::size_t noProxyNetwork = 128;
// Of a CA file named by SSL_CERT_FILE or found as the default bundle:
// Debian's whole bundle is some 220 KB; a file far larger is no bundle.
inline constexpr std::size_t caFile = 4 * 1024 * 1024;
// Of a token file (HETZNER_TOKEN_FILE, a systemd credential): a token is
// some 64 characters; a file far larger holds something else.
inline constexpr std::size_t tokenFile = 4 * 1024;
// Of the run's lines a ping carries: a run's few lines fit many times over,
// and ping services keep about as much.
inline constexpr std::size_t pingBody = 10 * 1024;
// The shortest secret hidden in what a peer sends back: shorter ones are
// test values, and hiding them would mangle ordinary text.
inline constexpr std::size_t shortestHiddenSecret = 8;
// Of one write to a Windows console: old consoles refuse very large writes,
// and a log line is far below this.
inline constexpr std::size_t consoleWrite = 16 * 1024;

// The run deadline, and the most one request may take: a run started every
// few minutes must end long before the next one.
inline constexpr std::chrono::milliseconds run{10'000};
// For an echo lookup's connection to be up (name, proxy tunnel, TCP, TLS):
// a family whose packets vanish must leave time for the other family and
// the API requests within the run deadline.
inline constexpr std::chrono::milliseconds echoConnect{4'000};

// For the ping after the run, connection and answer: a monitoring service
// that is slow must not hold the run long.
inline constexpr std::chrono::milliseconds ping{4'000};

// How long after the run deadline the process may still take to end,
// whatever blocks it: enough for a request cut at the deadline to be
// reported, short enough that runs never pile up.
inline constexpr std::chrono::milliseconds hardEndGrace{2'000};

// Of pelorn.env as the Windows task's runner reads it: a settings file is a
// few hundred bytes; a file far larger is not one.
inline constexpr std::size_t envFile = 64 * 1024;
// Of pelorn.log before the runner starts a new one: two lines a run every
// five minutes fill it in about ten weeks, and pelorn.log.1 keeps as many.
inline constexpr std::size_t runLog = 1024 * 1024;
// How long the runner waits for pelorn.exe: far beyond the run's own hard
// end, so that only a program that cannot end is stopped, and within the
// task's time limit of a minute, so that its last line is still written.
inline constexpr std::chrono::milliseconds taskRun{30'000};

}  // namespace pelorn::limits
