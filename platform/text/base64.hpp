#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Standard Base64 with padding, as HTTP basic authentication and SMTP
// authentication use it.
std::string Base64Encode(std::string_view bytes);
// Strict decoding: the text must be whole padded groups of the standard
// alphabet; nullopt otherwise.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace platform::text
