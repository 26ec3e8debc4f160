#include "platform/watchdog.h"

#include <windows.h>

namespace pelorn {
namespace {

HANDLE timer = nullptr;
HANDLE started = nullptr;
HANDLE stop = nullptr;
HANDLE watcher = nullptr;

DWORD WINAPI writeLine(void*) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), watchdogLine.data(),
            static_cast<DWORD>(watchdogLine.size()), &written, nullptr);
  return 0;
}

// Waits for the timer, then ends the process. The line is written by a
// thread of its own, given a moment: a pipe nobody reads would hold it
// forever, and TerminateProcess ends the process whatever its threads wait
// for. Only the timer's end ends the process: a stop, or a wait that
// fails, leaves the run unwatched rather than cut short.
DWORD WINAPI watch(void*) {
  SetEvent(started);
  HANDLE events[] = {timer, stop};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
  if (HANDLE writer = CreateThread(nullptr, 0, writeLine, nullptr, 0, nullptr)) {
    WaitForSingleObject(writer, 200);
  }
  TerminateProcess(GetCurrentProcess(), 1);
  return 0;
}

}  // namespace

void armWatchdog(std::chrono::milliseconds after) {
  if (!timer) {
    timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    if (!timer) return;
  }
  // Relative due times are negative, in units of 100 ns.
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(after.count() > 0 ? after.count() : 1) * 10'000;
  SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
  if (!started) {
    started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!started || !stop) return;
    // The thread is waited for until it runs, and ended before the process
    // ends (disarmWatchdog): a process that ends while a thread of it is
    // being set up or waits leaves wine complaining on standard error, and
    // with its standard handles closed, ending with status 1.
    watcher = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr);
    if (watcher) WaitForSingleObject(started, 2000);
  }
}

void disarmWatchdog() {
  if (!watcher) return;
  SetEvent(stop);
  WaitForSingleObject(watcher, 1000);
  CloseHandle(watcher);
  watcher = nullptr;
}

}  // namespace pelorn
