/*
 * Pins down the rules of the error value: an empty one is success, identity follows copies, and a
 * code marks an HTTP error.
 */
#include "platform/error/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, EmptyIsSuccess) {
  platform::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(ok.Code(), 0);
}

TEST(Error, IdentitySurvivesCopiesButNotEqualTexts) {
  const platform::Error distinguished("sql: no rows in result set");
  platform::Error copy = distinguished;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the subject
  platform::Error lookalike("sql: no rows in result set");
  EXPECT_TRUE(copy.Is(distinguished));
  // The text is equal, but the state was allocated separately, and Is() compares the pointers.
  EXPECT_FALSE(lookalike.Is(distinguished));
}

TEST(Error, HttpErrorsCarryTheirCode) {
  auto e = platform::Error::Http(404, "Not Found");
  EXPECT_TRUE(e.IsHttp());
  EXPECT_EQ(e.Code(), 404);
  EXPECT_FALSE(platform::Error("boom").IsHttp());
}

}  // namespace
