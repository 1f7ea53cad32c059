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

}  // namespace platform::text
