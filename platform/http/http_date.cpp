/*
 * Converts between Unix time and the date text of HTTP headers, always in UTC. Formatting uses
 * fixed English names instead of the locale's. Parsing tries three sscanf patterns in turn and
 * accepts one only when it matched the whole input, then checks the ranges before converting.
 */
#include "platform/http/http_date.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace platform::http {

namespace {

// C strings, for snprintf.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Comparing with a string_view compares characters, not pointers. Case counts, so "nov" is not
// found.
std::optional<int> MonthIndex(std::string_view name) {
  const auto month = std::ranges::find(kMonths, name);
  if (month == kMonths.end()) return std::nullopt;
  return static_cast<int>(month - kMonths.begin());
}

}  // namespace

std::string FormatHttpDate(std::time_t time) {
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  // The text has 29 characters for a four-digit year, which leaves room for the terminator.
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text.data();
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  const std::string input(text);
  std::array<char, 16> weekday{};
  std::array<char, 4> month{};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = -1;
  const char* s = input.c_str();
  // sscanf returns 7 even when the text after the last number does not match, but then %n is never
  // reached and consumed stays -1. So a date without "GMT" fails here, as does one with trailing
  // text.
  const auto whole = [&] { return consumed == static_cast<int>(input.size()); };

  // IMF-fixdate, then RFC 850, then asctime.
  bool parsed = std::sscanf(s, "%15[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday.data(), &day, month.data(),
                            &year, &hour, &minute, &second, &consumed) == 7 &&
                whole();
  if (!parsed) {
    // The failed attempt may have stored a length, so it is reset before each new one.
    consumed = -1;
    parsed = std::sscanf(s, "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", weekday.data(), &day, month.data(),
                         &year, &hour, &minute, &second, &consumed) == 7 &&
             whole();
    // Two digits pick the century: 94 becomes 1994, 69 becomes 2069.
    if (parsed) year += year < 70 ? 2000 : 1900;
  }
  if (!parsed) {
    consumed = -1;
    parsed = std::sscanf(s, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday.data(), month.data(), &day, &hour,
                         &minute, &second, &year, &consumed) == 7 &&
             whole();
  }
  const auto monthIndex = MonthIndex(month.data());
  if (!parsed || !monthIndex || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = *monthIndex;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  return ::timegm(&parts);
}

}  // namespace platform::http
