#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/error/error.hpp"

namespace services::env {

// The longest line, its newline included.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Fills the buffer with the next bytes of the input; 0 means the input ended.
using ByteSource = std::function<platform::Result<std::size_t>(std::span<char> buffer)>;

// Calls onLine for every line of the input, without its line end ("\n", or
// "\r\n"); the last line needs no newline. Stops at the first line longer than
// kMaxLineBytes with its newline, and at the first read error.
platform::Error ForEachLine(const ByteSource& read, const std::function<void(std::string_view line)>& onLine);

}  // namespace services::env
