#include "platform/log/log.hpp"

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::log {
namespace {

std::tm MakeTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatLine, PadsEveryFieldAndEndsTheLine) {
  EXPECT_EQ(FormatLine(MakeTime(2021, 3, 5, 7, 8, 9), "open x: no such file or directory"),
            "2021/03/05 07:08:09 open x: no such file or directory\n");
  EXPECT_EQ(FormatLine(MakeTime(1999, 12, 31, 23, 59, 59), ""), "1999/12/31 23:59:59 \n");
}

TEST(FormatLine, KeepsTheMessageAsItIs) {
  EXPECT_EQ(FormatLine(MakeTime(2024, 1, 2, 3, 4, 5), "50% {} done"), "2024/01/02 03:04:05 50% {} done\n");
}

TEST(Print, WritesOneStampedLineToStandardError) {
  testing::internal::CaptureStderr();
  Print("listen tcp :80: bind: permission denied");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      written, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :80: bind: permission denied\n)")))
      << written;
}

TEST(FatalDeathTest, PrintsTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("dial tcp: connection refused"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} dial tcp: connection refused\n$");
}

}  // namespace
}  // namespace platform::log
