#pragma once

#include <string>
#include <string_view>

namespace platform::view {

// Text made safe to stand inside trusted markup, as element text escapes it.
std::string EscapeHTML(std::string_view text);

// A URL percent-encoded as a URL attribute writes it, its structure kept.
std::string NormalizeURL(std::string_view text);

// Text percent-encoded to stand as one query component of a URL.
std::string EscapeURLQuery(std::string_view text);

}  // namespace platform::view
