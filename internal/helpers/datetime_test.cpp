/*
 * Checks the date helpers from the stored text to every printed form. Valid texts are parsed and
 * then formatted, so a failure can come from either side; malformed ones must yield an error with
 * a non-empty text. One test changes the process-wide TZ variable through a guard object to show
 * that neither reading nor printing depends on the local zone.
 */
#include "internal/helpers/datetime.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace helpers {
namespace {

struct FormCase {
  const char* stored;
  const char* display;
  const char* editor;
};

TEST(DateTime, ParsesStoredTextsAndPrintsBothForms) {
  // Covers all twelve month names, leap days in 2020 and 2000, a one-digit hour, both fraction
  // separators and a year that needs a leading zero.
  const FormCase cases[] = {
      {"2021-03-05 10:00:00", "5 марта 2021", "2021-03-05"},
      {"2022-05-01 08:00:00", "1 мая 2022", "2022-05-01"},
      {"2019-09-09 00:00:00", "9 сентября 2019", "2019-09-09"},
      {"2019-01-01 00:00:00", "1 января 2019", "2019-01-01"},
      {"2021-07-15 12:00:00", "15 июля 2021", "2021-07-15"},
      {"2021-11-30 12:00:00", "30 ноября 2021", "2021-11-30"},
      {"2020-12-31 23:59:59", "31 декабря 2020", "2020-12-31"},
      {"2020-02-29 00:00:00", "29 февраля 2020", "2020-02-29"},
      {"2000-02-29 00:00:00", "29 февраля 2000", "2000-02-29"},
      {"2021-02-14 00:00:00", "14 февраля 2021", "2021-02-14"},
      {"2021-04-30 00:00:00", "30 апреля 2021", "2021-04-30"},
      {"2021-06-10 00:00:00", "10 июня 2021", "2021-06-10"},
      {"2021-08-10 00:00:00", "10 августа 2021", "2021-08-10"},
      {"2021-10-10 00:00:00", "10 октября 2021", "2021-10-10"},
      {"2021-03-05 7:04:05", "5 марта 2021", "2021-03-05"},
      {"2021-03-05 10:00:00.123456", "5 марта 2021", "2021-03-05"},
      {"2021-03-05 10:00:00,5", "5 марта 2021", "2021-03-05"},
      {"0999-06-10 00:00:00", "10 июня 0999", "0999-06-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto parsed = ParseDateTime(c.stored);
    // ASSERT rather than EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(FormatDateStr(*parsed), c.display);
    EXPECT_EQ(FormatDateForm(*parsed), c.editor);
  }
}

TEST(DateTime, PrintsISOInUTCToTheSecond) {
  // The .999999 case shows that the fraction is cut and not rounded up to the next second.
  const std::pair<const char*, const char*> cases[] = {
      {"2021-03-05 10:00:00", "2021-03-05T10:00:00Z"},
      {"2021-03-05 7:04:05.999999", "2021-03-05T07:04:05Z"},
      {"2020-12-31 23:59:59", "2020-12-31T23:59:59Z"},
      {"0999-06-10 00:00:00", "0999-06-10T00:00:00Z"},
  };
  for (const auto& [stored, iso] : cases) {
    auto parsed = ParseDateTime(stored);
    ASSERT_TRUE(parsed.has_value()) << stored;
    EXPECT_EQ(FormatDateISO(*parsed), iso);
  }
}

TEST(DateTime, KeepsTimeOfDayAndFraction) {
  using namespace std::chrono;
  auto parsed = ParseDateTime("2021-03-05 7:04:05.25");
  ASSERT_TRUE(parsed.has_value());
  // The fraction ".25" must come out as 250 ms, not as 25 units of some kind.
  DateTime expected = sys_days{2021y / March / 5} + 7h + 4min + 5s + 250ms;
  EXPECT_EQ(*parsed, expected);
}

TEST(DateTime, RefusesTextsOffThePattern) {
  struct Case {
    const char* text;
    // With nullopt the text only has to be refused with some message.
    std::optional<std::string> reason;  // checked when the reason is part of the contract
  };
  // 1900 is no leap year while 2000 above is one, which pins the century rule. The all-zero date
  // fails at the month, because the fields are checked from left to right.
  const Case cases[] = {
      {"2021-02-29 00:00:00", "day out of range"},
      {"2021-04-31 00:00:00", "day out of range"},
      {"1900-02-29 00:00:00", "day out of range"},
      {"2021-03-00 00:00:00", "day out of range"},
      {"0000-00-00 00:00:00", "month out of range"},
      {"2021-13-01 00:00:00", "month out of range"},
      {"2021-3-05 10:00:00", "month out of range"},
      {"2021-03-05", std::nullopt},
      {"2021-03-05T10:00:00", std::nullopt},
      {"2021-03-05 10:00:00Z", std::nullopt},
      {"2021-03-05 24:00:00", "hour out of range"},
      {"2021-03-05 10:60:00", "minute out of range"},
      {"2021-03-05 10:00:60", "second out of range"},
      {"2021-03-05 10:0:00", std::nullopt},
      {"2021-03-05 100:00:00", std::nullopt},
      {"2021-03-05  10:00:00", std::nullopt},
      {"2021-03-05 10:00:00.", std::nullopt},
      {"2021-03-05 10:00:00.5x", std::nullopt},
      {"+021-03-05 10:00:00", std::nullopt},
      {"21-03-05 10:00:00", std::nullopt},
      {"", std::nullopt},
      {"2021-03-05 10:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseDateTime(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().Text().empty());
    if (c.reason) {
      EXPECT_NE(parsed.error().Text().find(*c.reason), std::string::npos) << parsed.error().Text();
    }
  }
}

// Restores the process's zone when the test ends.
class FarZone {
 public:
  explicit FarZone(const char* zone) {
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~FarZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An unset TZ differs from an empty one, so a variable that was absent is removed again.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(DateTime, LocalZoneNeverMovesTheDate) {
  // The zones lie on both sides of UTC because they expose different mistakes. At UTC+14, printing
  // 23:30 UTC in local time would show March 6. Etc/GMT+12 is twelve hours behind UTC despite its
  // sign, so reading 23:30 as local time there would give 11:30 UTC on March 6.
  for (const char* zone : {"Pacific/Kiritimati", "Etc/GMT+12", "Asia/Kamchatka"}) {
    SCOPED_TRACE(zone);
    // Scoped to the loop body, so each zone is undone before the next one is set.
    FarZone far(zone);
    auto parsed = ParseDateTime("2021-03-05 23:30:00");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(FormatDateStr(*parsed), "5 марта 2021");
    EXPECT_EQ(FormatDateForm(*parsed), "2021-03-05");
  }
}

}  // namespace
}  // namespace helpers
