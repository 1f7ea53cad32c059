/*
 * Parses a whole string as a signed 64-bit decimal with from_chars, and puts the original text and
 * the reason into the error.
 */
#include "platform/http/integer.hpp"

#include <charconv>
#include <string>

namespace platform::http {

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view number = text;
  // from_chars reads a leading "-" itself but no "+".
  if (number.starts_with('+')) {
    number.remove_prefix(1);
    // Emptied so that "+-5" is refused instead of being read as -5.
    if (number.starts_with('-')) number = {};
  }
  std::int64_t value = 0;
  const char* end = number.data() + number.size();
  auto [stop, ec] = std::from_chars(number.data(), end, value);
  if (!number.empty() && ec == std::errc() && stop == end) return value;
  const char* reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return Fail(Error("parsing \"" + std::string(text) + "\": " + reason));
}

}  // namespace platform::http
