/*
 * Checks that isError does not match two errors on equal text alone.
 */
#include <gtest/gtest.h>
#include "platform/error.h"
TEST(Error, IdentityNotText) {
  static const int tag = 0;
  pelorn::error special{"x", &tag};
  EXPECT_TRUE(pelorn::isError(special, special));
  EXPECT_FALSE(pelorn::isError(pelorn::makeError("x"), special));
}
