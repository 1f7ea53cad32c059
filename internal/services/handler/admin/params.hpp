#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.hpp"

namespace services::handler::admin {

// Reads a decimal integer with an optional sign, the form of route
// identifiers and posted tag identifiers.
platform::Result<std::int64_t> ParseInt(std::string_view text);

}  // namespace services::handler::admin
