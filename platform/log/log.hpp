#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform::log {

// The log line: local date and time as "YYYY/MM/DD hh:mm:ss", one space, the
// message and a line end.
std::string FormatLine(const std::tm& localTime, std::string_view message);

// text made safe to stand inside one log line, between double quotes or
// not: control bytes become \n, \r, \t or \xNN, and '"' and '\' get a
// backslash. Bytes past maxBytes of the text are dropped and marked with "...".
std::string Escape(std::string_view text, std::size_t maxBytes = 4096);

// Writes one log line to standard error in a single write, so that lines
// from several threads never interleave.
void Print(std::string_view message);

// Prints the message and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace platform::log
