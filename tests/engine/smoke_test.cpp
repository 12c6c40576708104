/*
 * Checks that Result converts from a value or an Error, and that value() on an error throws Panic.
 */
#include <gtest/gtest.h>

#include "ondrel/panic.hpp"
#include "ondrel/result.hpp"

namespace ondrel {

TEST(Result, ValueAndErrorAndPanic) {
  Result<int> ok = 3;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error::msg("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  EXPECT_THROW((void)bad.value(), Panic);
}

}  // namespace ondrel
