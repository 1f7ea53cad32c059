#pragma once

#include <string>
#include <string_view>

namespace platform::view {

// Text made safe to stand inside trusted markup, as element text escapes it.
std::string EscapeHTML(std::string_view text);

}  // namespace platform::view
