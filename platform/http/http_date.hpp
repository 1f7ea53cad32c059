#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// Dates of HTTP fields ("Sun, 06 Nov 1994 08:49:37 GMT"). Parsing also takes
// the two obsolete forms that recipients must accept.
std::string FormatHttpDate(std::time_t time);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace platform::http
