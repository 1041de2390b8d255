// Result: only a Status starts out as a success, and in the checked build reading the value
// of a failed Result stops the program instead of reading whatever is there.
#include "base/error.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

static_assert(std::is_default_constructible_v<base::Status>);
static_assert(!std::is_default_constructible_v<base::Result<int>>);
static_assert(!std::is_default_constructible_v<base::Result<std::string>>);

TEST(Result, DefaultStatusIsASuccess) {
  const base::Status ok;
  EXPECT_TRUE(ok.has_value());
}

TEST(ResultDeathTest, ReadingTheValueOfAFailureAborts) {
#ifndef _GLIBCXX_ASSERTIONS
  GTEST_SKIP() << "needs the checked standard library of the sanitised build";
#else
  const base::Result<int> failed = base::Fail("no value");
  EXPECT_DEATH((void)*failed, "");
  const base::Result<int> value = 7;
  EXPECT_DEATH((void)value.error(), "");
#endif
}

}  // namespace
