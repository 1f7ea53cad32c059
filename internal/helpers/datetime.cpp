// The publish time as the database stores it and as pages and feeds show it.

#include "internal/helpers/datetime.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

namespace helpers {

namespace {

using namespace std::chrono;

// Takes the two-digit text, "03" and not "3", and returns an empty view for anything else. The
// result points at string literals, so it outlives the call.
std::string_view getMonthStr(std::string_view month) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> names{{
      {"01", "января"},
      {"02", "февраля"},
      {"03", "марта"},
      {"04", "апреля"},
      {"05", "мая"},
      {"06", "июня"},
      {"07", "июля"},
      {"08", "августа"},
      {"09", "сентября"},
      {"10", "октября"},
      {"11", "ноября"},
      {"12", "декабря"},
  }};
  for (const auto& [text, name] : names) {
    if (text == month) return name;
  }
  return {};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Walks the text left to right; each step either consumes what it expects or
// leaves a reason for the failure.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Exactly `count` digits.
  bool Digits(std::size_t count, int& value) {
    // The subtraction cannot wrap, because pos_ never passes the end of the text.
    if (text_.size() - pos_ < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    // Moves only after every digit was checked: a failed call leaves the position where it was,
    // though value may already be overwritten.
    pos_ += count;
    return true;
  }

  // One or two digits.
  bool ShortNumber(int& value) {
    if (!Digits(1, value)) return false;
    int next = 0;
    if (pos_ < text_.size() && isDigit(text_[pos_])) {
      Digits(1, next);
      value = value * 10 + next;
    }
    return true;
  }

  bool Literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // ".digits" or ",digits"; absent is fine, a separator without digits is not.
  bool OptionalFraction(microseconds& fraction) {
    fraction = microseconds{0};
    // Literal consumes the separator it matches, so at most one is taken here.
    if (!Literal('.') && !Literal(',')) return true;
    std::size_t start = pos_;
    // Microseconds worth of the first fraction digit: ".25" adds 2 * 100000 and 5 * 10000, which
    // is 250000. After six digits the scale reaches 0, so further digits are consumed but add
    // nothing.
    long long scale = 100000;
    while (pos_ < text_.size() && isDigit(text_[pos_])) {
      fraction += microseconds{(text_[pos_] - '0') * scale};
      scale /= 10;
      ++pos_;
    }
    return pos_ > start;
  }

  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

platform::Error parseError(std::string_view text, std::string_view reason) {
  // The {:?} form quotes the text and escapes control characters, so odd input stays readable in
  // the message.
  return platform::Error(fmt::format("parsing time {:?}: {}", text, reason));
}

}  // namespace

platform::Result<DateTime> ParseDateTime(std::string_view dateTime) {
  Scanner in(dateTime);
  int yearValue = 0, monthValue = 0, dayValue = 0, hourValue = 0, minuteValue = 0, secondValue = 0;
  microseconds fraction{};

  if (!in.Digits(4, yearValue)) return platform::Fail(parseError(dateTime, "expected a four-digit year"));
  if (!in.Literal('-')) return platform::Fail(parseError(dateTime, "expected \"-\" after the year"));
  // The digits are tested first, so a one-digit month as in "2021-3-05" is reported as out of
  // range too.
  if (!in.Digits(2, monthValue) || monthValue < 1 || monthValue > 12)
    return platform::Fail(parseError(dateTime, "month out of range"));
  if (!in.Literal('-')) return platform::Fail(parseError(dateTime, "expected \"-\" after the month"));
  year_month last = year{yearValue} / month{static_cast<unsigned>(monthValue)};
  // The calendar supplies the month's length, leap years included: 28 for 2021-02, 29 for 2020-02.
  // The month was checked above, as this needs a valid one. The full qualification is required
  // because the local variable hides the chrono constant of the same name.
  unsigned lastDay = static_cast<unsigned>((last / std::chrono::last).day());
  if (!in.Digits(2, dayValue) || dayValue < 1 || static_cast<unsigned>(dayValue) > lastDay)
    return platform::Fail(parseError(dateTime, "day out of range"));
  if (!in.Literal(' ')) return platform::Fail(parseError(dateTime, "expected \" \" after the date"));
  if (!in.ShortNumber(hourValue) || hourValue > 23) return platform::Fail(parseError(dateTime, "hour out of range"));
  if (!in.Literal(':')) return platform::Fail(parseError(dateTime, "expected \":\" after the hour"));
  if (!in.Digits(2, minuteValue) || minuteValue > 59)
    return platform::Fail(parseError(dateTime, "minute out of range"));
  if (!in.Literal(':')) return platform::Fail(parseError(dateTime, "expected \":\" after the minute"));
  if (!in.Digits(2, secondValue) || secondValue > 59)
    return platform::Fail(parseError(dateTime, "second out of range"));
  if (!in.OptionalFraction(fraction))
    return platform::Fail(parseError(dateTime, "expected digits after the separator"));
  // Without this check a trailing "Z" or other zone mark would be silently ignored.
  if (!in.AtEnd()) return platform::Fail(parseError(dateTime, "extra text after the seconds"));

  sys_days day =
      year{yearValue} / month{static_cast<unsigned>(monthValue)} / std::chrono::day{static_cast<unsigned>(dayValue)};
  // Each part was range-checked and the fraction is below one second, so the sum never spills into
  // the next day.
  return DateTime{day + hours{hourValue} + minutes{minuteValue} + seconds{secondValue} + fraction};
}

namespace {

// floor rounds towards the past, so moments before 1970 keep their own day: 1969-12-31 23:00 is
// one hour before the epoch, and truncation would turn it into 1970-01-01.
year_month_day calendarDate(DateTime date) { return year_month_day{floor<days>(date)}; }

}  // namespace

std::string FormatDateStr(DateTime date) {
  year_month_day ymd = calendarDate(date);
  // Padded to two digits to match the keys of the month table.
  std::string month = fmt::format("{:02}", static_cast<unsigned>(ymd.month()));
  return fmt::format("{} {} {:04}", static_cast<unsigned>(ymd.day()), getMonthStr(month), static_cast<int>(ymd.year()));
}

std::string FormatDateForm(DateTime date) {
  year_month_day ymd = calendarDate(date);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string FormatDateISO(DateTime date) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
  // Subtracting the floored day leaves a time of day from 0 to 86399 seconds, for dates before
  // 1970 as well.
  const hh_mm_ss time{seconds - std::chrono::floor<days>(seconds)};
  return fmt::format("{}T{:02}:{:02}:{:02}Z", FormatDateForm(date), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

}  // namespace helpers
