#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace services::env {

// The longest line, its newline included.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Calls onLine for every line of in, without its line end ("\n", or "\r\n");
// the last line needs no newline. Stops at the first line longer than
// kMaxLineBytes with its newline, and at a read error, which a file stream
// leaves in errno.
platform::Error ForEachLine(std::istream& in, const std::function<void(std::string_view line)>& onLine);

// The system's reason for errno in the usual lower-case form ("no such file
// or directory").
std::string SystemReason(int errorNumber);

}  // namespace services::env
