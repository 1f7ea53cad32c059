/*
 * Checks the layout of a log line with fixed times, the escaping and cutting of text, and the two
 * functions that write to standard error. Those stamp the current time, so their tests check the
 * shape of the stamp and the exact text behind it.
 */
#include "platform/log/log.hpp"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::log {
namespace {

// std::tm counts years from 1900 and months from 0, so 2021 and 3 are stored as 121 and 2;
// FormatLine adds the offsets back.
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
  // The space after the time stays even when the message is empty.
  EXPECT_EQ(FormatLine(MakeTime(1999, 12, 31, 23, 59, 59), ""), "1999/12/31 23:59:59 \n");
}

// The message is an argument, not part of the format, so its braces are not taken for a
// placeholder.
TEST(FormatLine, KeepsTheMessageAsItIs) {
  EXPECT_EQ(FormatLine(MakeTime(2024, 1, 2, 3, 4, 5), "50% {} done"), "2024/01/02 03:04:05 50% {} done\n");
}

// "YYYY/MM/DD hh:mm:ss " with digits where the mask has '0'.
bool StartsWithStamp(std::string_view line) {
  constexpr std::string_view kMask = "0000/00/00 00:00:00 ";
  if (line.size() < kMask.size()) return false;
  for (std::size_t i = 0; i < kMask.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kMask[i] == '0' ? !digit : line[i] != kMask[i]) return false;
  }
  return true;
}

TEST(Escape, KeepsALogLineOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, Текст", "plain text, Текст"},
      {"two\r\nlines\tand tab", "two\\r\\nlines\\tand tab"},
      {"quote \" and \\", "quote \\\" and \\\\"},
      {std::string("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7f"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(Escape(text), escaped) << text;
}

// The limit counts bytes, and a Cyrillic letter has two. In "aаб" (1 + 2 + 2 bytes) a cut at 4
// falls inside the last letter and moves back to 3. Text of exactly the limit is not marked as
// cut.
TEST(Escape, CutsLongTextAtACharacterBoundary) {
  EXPECT_EQ(Escape("abcdef", 4), "abcd...");
  EXPECT_EQ(Escape("abcd", 4), "abcd");
  EXPECT_EQ(Escape("aаб", 4), "aа...");  // "б" would be cut in half
  EXPECT_EQ(Escape("ааа", 3), "а...");
  EXPECT_EQ(Escape("аа", 2), "а...");
}

TEST(Print, WritesOneStampedLineToStandardError) {
  testing::internal::CaptureStderr();
  Print("listen tcp :80: bind: permission denied");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(StartsWithStamp(written)) << written;
  // The stamp and its space take 20 characters.
  EXPECT_EQ(written.substr(20), "listen tcp :80: bind: permission denied\n");
}

// Fatal ends the process, so the death test runs it in a child and matches what that wrote.
TEST(FatalDeathTest, PrintsTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("dial tcp: connection refused"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} dial tcp: connection refused\n$");
}

}  // namespace
}  // namespace platform::log
