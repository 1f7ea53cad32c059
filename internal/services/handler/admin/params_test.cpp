/*
 * Pins down which texts ParseInt accepts, both ends of the 64-bit range included, and the exact
 * wording of its two kinds of error.
 */
#include "internal/services/handler/admin/params.hpp"

#include <gtest/gtest.h>

namespace {

using services::handler::admin::ParseInt;

TEST(ParseInt, AcceptsSignedDecimals) {
  EXPECT_EQ(ParseInt("7").value(), 7);
  EXPECT_EQ(ParseInt("+5").value(), 5);
  EXPECT_EQ(ParseInt("-5").value(), -5);
  EXPECT_EQ(ParseInt("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
}

TEST(ParseInt, RefusesEverythingElse) {
  // The last entry is one above the largest value; "1 " and "1,2" start with a valid digit, so
  // they test that the whole text must be used.
  for (const char* text : {"", "x", "+", "-", "1,2", " 1", "1 ", "+-5", "--5", "0x10", "9223372036854775808"}) {
    auto result = ParseInt(text);
    ASSERT_FALSE(result) << text;
    EXPECT_TRUE(result.error().Text().starts_with("parsing \"")) << result.error().Text();
  }
  EXPECT_EQ(ParseInt("x").error().Text(), "parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseInt("9223372036854775808").error().Text(), "parsing \"9223372036854775808\": value out of range");
}

}  // namespace
