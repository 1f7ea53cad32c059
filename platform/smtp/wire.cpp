/*
 * Turns a message into the bytes sent after DATA and splits a server address into host and port
 * text; the two functions share no state, and the port is not checked to be numeric.
 */
#include "platform/smtp/wire.hpp"

namespace platform::smtp {

std::string EncodeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 5);
  bool lineStart = true;
  char previous = '\0';
  for (const char c : message) {
    if (lineStart && c == '.') out.push_back('.');
    if (c == '\n' && previous != '\r') out.push_back('\r');
    out.push_back(c);
    lineStart = c == '\n';
    previous = c;
  }
  // A final CR needs only its LF, so "a\r" becomes "a\r\n.\r\n"; an empty message still gets a
  // CRLF before the dot.
  if (previous == '\r') {
    out.push_back('\n');
  } else if (!lineStart || message.empty()) {
    out.append("\r\n");
  }
  out.append(".\r\n");
  return out;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto missingPort = [&] { return Fail(Error("smtp: address " + std::string(address) + ": missing port")); };
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Fail(Error("smtp: address " + std::string(address) + ": missing ']'"));
    if (address.size() < close + 2 || address[close + 1] != ':') return missingPort();
    // For "[::1]:25" close is 4, giving host "::1" without its brackets and port "25".
    return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return missingPort();
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

}  // namespace platform::smtp
