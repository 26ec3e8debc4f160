#pragma once
// The run deadline: one point in time shared by every request of a run.
#include <chrono>

#include "base/limits.h"

namespace pelorn {

using clock = std::chrono::steady_clock;

// The limit of one request and the length of the run deadline.
inline constexpr std::chrono::milliseconds defaultTimeout = limits::run;

struct runDeadline {
  clock::time_point Expires;
  bool Released = false;
};

inline runDeadline newDeadline(std::chrono::milliseconds length) {
  return runDeadline{clock::now() + length, false};
}

// Ends the deadline; a request bound to it afterwards fails at once.
inline void release(runDeadline& d) { d.Released = true; }

}  // namespace pelorn
