/*
 * Checks the accepted forms up to both ends of the 64-bit range, and the exact error text for
 * everything refused.
 */
#include "platform/http/integer.hpp"

#include <gtest/gtest.h>

namespace {

using platform::http::ParseInt64;

TEST(ParseInt64, AcceptsSignedDecimals) {
  EXPECT_EQ(ParseInt64("7").value(), 7);
  EXPECT_EQ(ParseInt64("+5").value(), 5);
  EXPECT_EQ(ParseInt64("-5").value(), -5);
  EXPECT_EQ(ParseInt64("007").value(), 7);
  EXPECT_EQ(ParseInt64("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808").value(), INT64_MIN);
}

TEST(ParseInt64, RefusesEverythingElseWithTheReason) {
  // "1,2" and "1e3" start with a valid number, so they are refused only because the parse must
  // reach the end.
  for (const char* text : {"", "x", "+", "-", "1,2", " 1", "1 ", "+-5", "--5", "0x10", "1e3"}) {
    auto result = ParseInt64(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().Text(), "parsing \"" + std::string(text) + "\": invalid syntax");
  }
  EXPECT_EQ(ParseInt64("9223372036854775808").error().Text(), "parsing \"9223372036854775808\": value out of range");
}

}  // namespace
