#include <gtest/gtest.h>

#include <string>

#include "logging/logger.h"

namespace pelorn {
namespace {

// Counts how often it is formatted, to show that suppressed lines cost nothing.
struct counted {
  int* Count;
};

}  // namespace
}  // namespace pelorn

template <>
struct fmt::formatter<pelorn::counted> : fmt::formatter<std::string_view> {
  auto format(const pelorn::counted& c, fmt::format_context& ctx) const {
    ++*c.Count;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace pelorn {
namespace {

TEST(Logger, ThresholdAndStreams) {
  int formatted = 0;
  auto log = newLogger(logLevelInfo);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log->Debugf("hidden {}", counted{&formatted});
  log->Infof("shown {} {}", 1, counted{&formatted});
  log->Warnf("warned {}", "a\nb");
  log->logf(logLevelInfo, "CUSTOM", "prefix is the caller's");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string errs = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[INFO] shown 1 x\n[CUSTOM] prefix is the caller's\n");
  EXPECT_EQ(errs, "[WARN] warned a\nb\n");
  EXPECT_EQ(formatted, 1);
}

TEST(Logger, WarnThresholdHidesInfo) {
  auto log = newLogger(logLevelWarn);
  testing::internal::CaptureStdout();
  log->Infof("nothing");
  log->Debugf("nothing");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace pelorn
