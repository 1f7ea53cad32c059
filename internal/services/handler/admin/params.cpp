/*
 * Turns a whole text into a signed 64-bit integer, or into an error that quotes the text, leaving
 * digits and range to std::from_chars.
 */
#include "internal/services/handler/admin/params.hpp"

#include <charconv>
#include <string>

namespace services::handler::admin {

platform::Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so one is dropped first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // False once a plus was dropped: "+-5" leaves "-5", two characters against three.
  const bool negative = digits.starts_with('-') && digits.size() == text.size();
  std::int64_t value = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // from_chars takes a leading "-" itself; refuse "+-5" and anything after the digits.
  const bool signOk = negative || !digits.starts_with('-');
  if (digits.empty() || ec != std::errc() || end != last || !signOk) {
    const char* reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return platform::Fail(platform::Error("parsing \"" + std::string(text) + "\": " + reason));
  }
  return value;
}

}  // namespace services::handler::admin
