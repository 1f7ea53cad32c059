/*
 * Checks encoding and decoding against each other and against fixed pairs, and that malformed text
 * gives nullopt rather than partial bytes.
 */
#include "platform/text/base64.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  for (std::string_view bytes : {"", "u", "us", "use", "user", "\xff\x00\x10"}) {
    auto decoded = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(decoded) << bytes;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(Base64Encode("Username:"), "VXNlcm5hbWU6");
  // In order: a length that is no multiple of four, "=" before a character, too much padding
  // twice, characters outside the alphabet, and padding in a group that is not the last.
  for (std::string_view text : {"abc", "ab=c", "====", "a===", "!!!!", "dXNlcg==dXNl"}) {
    EXPECT_FALSE(Base64Decode(text)) << text;
  }
}

// What the basic-auth header and the SMTP challenges may carry, decoded.
TEST(Base64, DecodesWholePaddedGroupsOfTheStandardAlphabet) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  // "+/+/" reaches the last two characters of the alphabet, whose URL-safe counterparts in "-_-_"
  // are refused.
  for (const Case& c : {
           Case{"", ""},
           Case{"YWRtaW46czNjcmV0", "admin:s3cret"},
           Case{"YWRtaW46czNjcmV0MQ==", "admin:s3cret1"},
           Case{"UGFzc3dvcmQ6", "Password:"},
           Case{"+/+/", "\xfb\xff\xbf"},
           Case{"YR==", "a"},  // bits below the last byte are not checked
           Case{"YWRtaW46czNjcmV0MQ", std::nullopt},
           Case{"YWRt!W46czNjcmV0", std::nullopt},
           Case{"YWRt aW46", std::nullopt},
           Case{"-_-_", std::nullopt},
           Case{"YQ=\n", std::nullopt},
       }) {
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace platform::text
