#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform::log {

// The log line: local date and time as "YYYY/MM/DD hh:mm:ss", one space, the
// message and a line end.
std::string FormatLine(const std::tm& localTime, std::string_view message);

// Writes one log line to standard error in a single write, so that lines
// from several threads never interleave.
void Print(std::string_view message);

// Prints the message and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace platform::log
