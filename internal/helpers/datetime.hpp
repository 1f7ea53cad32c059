#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace helpers {

// A publish moment in UTC. Microseconds hold every fraction the database
// stores and reach the years 0000 to 9999 that the stored text can name.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

// Reads the stored text "YYYY-MM-DD H[H]:MM:SS[.fraction]" as a UTC moment;
// the server's local zone never enters. Fraction digits past the sixth are
// accepted and dropped.
platform::Result<DateTime> ParseDateTime(std::string_view dateTime);

// "5 марта 2021": the day without a leading zero, the genitive month, the year.
std::string FormatDateStr(DateTime date);

// "2021-03-05", the editor's date field.
std::string FormatDateForm(DateTime date);

// "2021-03-05T10:00:00Z": ISO 8601 in UTC, to the second.
std::string FormatDateISO(DateTime date);

}  // namespace helpers
