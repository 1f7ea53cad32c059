#include "internal/services/env/lines.hpp"

#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace services::env {

platform::Error ForEachLine(std::istream& in, const std::function<void(std::string_view line)>& onLine) {
  // getline stores at most one byte less than it is given, so a line that
  // fills the buffer without reaching its newline is too long.
  std::vector<char> buffer(kMaxLineBytes);
  for (std::size_t lineNumber = 1;; ++lineNumber) {
    in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return platform::Error(SystemReason(errno));
    const bool ended = in.eof();  // no newline was found: the input ended
    if (in.fail() && !ended) {
      return platform::Error(fmt::format("line {} is too long: a line and its newline may take {} bytes at most",
                                         lineNumber, kMaxLineBytes));
    }
    // gcount counts the newline as well.
    std::string_view line(buffer.data(), static_cast<std::size_t>(in.gcount()) - (ended ? 0 : 1));
    if (ended) {
      if (!line.empty()) onLine(line);
      return {};
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    onLine(line);
  }
}

std::string SystemReason(int errorNumber) {
  std::string reason = std::generic_category().message(errorNumber);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace services::env
