#include "platform/watchdog.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/console.h"

namespace pelorn {
namespace {

// Writes the line only where that cannot block: a file, or a stream that a
// description of its own opened without blocking can take at once. Only
// async-signal-safe calls.
void writeLineIfPossible() {
  // On the journal the line carries the error priority, as the failure
  // line does.
  static constexpr char journalLine[] = "<3>run took too long: stopped\n";
  static_assert(std::string_view(journalLine + 3) == watchdogLine);
  const bool journal = isJournalStream(consoleStderr);
  const char* line = journal ? journalLine : watchdogLine.data();
  const std::size_t size = journal ? sizeof journalLine - 1 : watchdogLine.size();
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line, size);
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    [[maybe_unused]] ssize_t n = ::send(STDERR_FILENO, line, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  // A pipe, FIFO or terminal: the descriptor's own description may be
  // shared with other processes and must keep its flags, so a second one,
  // non-blocking, is opened on the same object.
  int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, line, size);
    ::close(fd);
    return;
  }
  // No /proc: only when the stream says it has room now.
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !S_ISCHR(st.st_mode)) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line, size);
  }
}

void onAlarm(int) {
  writeLineIfPossible();
  ::_exit(1);
}

}  // namespace

void armWatchdog(std::chrono::milliseconds after) {
  static bool installed = false;
  if (!installed) {
    struct sigaction action {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    // A mask inherited from the parent must not keep the alarm away.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    installed = true;
  }
  itimerval timer{};
  const auto ms = after.count() > 0 ? after.count() : 1;
  timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarmWatchdog() {
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace pelorn
