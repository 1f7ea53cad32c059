/*
 * Three thin wrappers that run a shared appending encoder into a fresh string; the space reserved
 * is the input's length, a starting size that escaping may outgrow.
 */
#include "platform/view/html.hpp"

#include "platform/view/escape.hpp"

namespace platform::view {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  detail::AppendHtmlEscaped(out, text);
  return out;
}

std::string NormalizeURL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  detail::AppendUrlNormalized(out, text);
  return out;
}

std::string EscapeURLQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  detail::AppendUrlQueryEscaped(out, text);
  return out;
}

}  // namespace platform::view
