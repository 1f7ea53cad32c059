#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace platform::smtp {

// The message as it goes out after DATA: a line feed without a carriage
// return before it becomes CRLF, a "." that begins a line is doubled, a CRLF
// ends the last line if it had none, and the line "." closes the data.
std::string EncodeData(std::string_view message);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6-address]:port" or "v6-address:port" (at the last colon).
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace platform::smtp
