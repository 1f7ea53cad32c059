#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.hpp"

namespace platform::http {

// A signed decimal that fits in 64 bits: an optional "+" or "-", then digits
// only. This is the form of ":name<int>" route segments.
Result<std::int64_t> ParseInt64(std::string_view text);

}  // namespace platform::http
