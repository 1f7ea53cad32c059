#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace platform::smtp {

// Standard Base64 with padding, as SMTP authentication uses it.
std::string Base64Encode(std::string_view bytes);
// Strict decoding: the text must be whole padded groups of the standard alphabet.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform::smtp
