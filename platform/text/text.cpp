/*
 * Lowers ASCII letters in a copy or in place, and trims by narrowing a view, so Trim's result
 * lives no longer than the caller's text.
 */
#include "platform/text/text.hpp"

#include <algorithm>

namespace platform::text {

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  LowerAsciiInPlace(lower);
  return lower;
}

void LowerAsciiInPlace(std::string& text) {
  std::ranges::transform(text, text.begin(), [](char c) { return LowerAscii(c); });
}

std::string_view Trim(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace platform::text
