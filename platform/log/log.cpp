#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace platform::log {

namespace {

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// One write() for the whole line; the loop only continues a write that the
// kernel cut short, which a terminal or a pipe may do for a long line.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string FormatLine(const std::tm& localTime, std::string_view message) {
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", localTime.tm_year + 1900, localTime.tm_mon + 1,
                     localTime.tm_mday, localTime.tm_hour, localTime.tm_min, localTime.tm_sec, message);
}

std::string Escape(std::string_view text, std::size_t maxBytes) {
  const bool cut = text.size() > maxBytes;
  if (cut) {
    // Never half a UTF-8 sequence: the cut moves back to the start of the one it would split.
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          escaped += fmt::format("\\x{:02x}", byte);
        } else {
          escaped += c;
        }
    }
  }
  if (cut) escaped += "...";
  return escaped;
}

void Print(std::string_view message) { WriteAll(STDERR_FILENO, FormatLine(LocalTimeNow(), message)); }

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

}  // namespace platform::log
