#pragma once
// The hard end of a run: whatever blocks it (a file, a stream nobody reads,
// the resolver, a library call), the process ends by itself with status 1,
// writing one line to standard error when that cannot block.
#include <chrono>
#include <string_view>

namespace pelorn {

// The line the watchdog writes before it ends the process.
inline constexpr std::string_view watchdogLine = "run took too long: stopped\n";

// Ends the process `after` from now, unless the process has ended before;
// a later call moves that point.
void armWatchdog(std::chrono::milliseconds after);

// Stops the watchdog just before the process ends by itself (its thread,
// where it has one, is ended first).
void disarmWatchdog();

}  // namespace pelorn
