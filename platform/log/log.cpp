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

void Print(std::string_view message) { WriteAll(STDERR_FILENO, FormatLine(LocalTimeNow(), message)); }

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

}  // namespace platform::log
