#include "internal/services/env/lines.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace services::env {

platform::Error ForEachLine(const ByteSource& read, const std::function<void(std::string_view line)>& onLine) {
  // The buffer holds one whole line at a time, so no line may outgrow it.
  std::vector<char> buffer(kMaxLineBytes);
  const char* start = buffer.data();  // first byte not yet handed out
  char* end = buffer.data();          // one past the last byte read
  std::size_t lineNumber = 1;
  bool inputEnded = false;

  for (;;) {
    if (const char* newline = std::find(start, static_cast<const char*>(end), '\n'); newline != end) {
      std::string_view line(start, static_cast<std::size_t>(newline - start));
      if (line.ends_with('\r')) line.remove_suffix(1);
      onLine(line);
      start = newline + 1;
      ++lineNumber;
      continue;
    }
    if (inputEnded) {
      if (start != end) onLine(std::string_view(start, static_cast<std::size_t>(end - start)));
      return {};
    }

    // Keep the unfinished line at the front and read more behind it.
    end = std::copy(start, static_cast<const char*>(end), buffer.data());
    start = buffer.data();
    const std::size_t kept = static_cast<std::size_t>(end - start);
    if (kept == buffer.size()) {
      return platform::Error(fmt::format("line {} is too long: a line and its newline may take {} bytes at most",
                                         lineNumber, kMaxLineBytes));
    }
    const auto got = read(std::span<char>(buffer).subspan(kept));
    if (!got) return got.error();
    if (*got == 0) inputEnded = true;
    end += *got;
  }
}

}  // namespace services::env
