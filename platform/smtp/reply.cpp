/*
 * Turns what a mail server says into codes, extension tables and errors, keeping no state between
 * calls. Single lines are parsed first; the extensions are read from the joined text of a whole
 * reply.
 */
#include "platform/smtp/reply.hpp"

#include <fmt/format.h>

namespace platform::smtp {

namespace {

// Quotes at most a short prefix of a hostile line in an error text.
std::string Excerpt(std::string_view line) {
  constexpr std::size_t kMax = 64;
  // The limit counts bytes before "{:?}" escapes control characters, so the quoted form can be
  // longer.
  if (line.size() <= kMax) return fmt::format("{:?}", line);
  return fmt::format("{:?}...", line.substr(0, kMax));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<ReplyLine> ParseReplyLine(std::string_view line) {
  // The length is tested first, so the indexing stays in range. "2500 ok" fails on its fourth
  // character.
  const bool codeWellFormed = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && IsDigit(line[1]) &&
                              IsDigit(line[2]) && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
  if (!codeWellFormed) return Fail(Error("smtp: malformed reply line " + Excerpt(line)));
  ReplyLine parsed;
  parsed.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  parsed.more = line.size() > 3 && line[3] == '-';
  // A view into the caller's line, valid only as long as that is.
  parsed.text = line.size() > 4 ? line.substr(4) : std::string_view{};
  return parsed;
}

Extensions ParseExtensions(std::string_view ehloText) {
  Extensions extensions;
  auto lineEnd = ehloText.find('\n');
  while (lineEnd != std::string_view::npos) {
    // The first pass drops the greeting line, so text without "\n" gives no extensions.
    ehloText.remove_prefix(lineEnd + 1);
    lineEnd = ehloText.find('\n');
    const std::string_view line = ehloText.substr(0, lineEnd);
    const auto space = line.find(' ');
    std::string keyword(line.substr(0, space));
    for (char& c : keyword) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const std::string_view parameters = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    // A repeated keyword keeps its first parameters.
    extensions.emplace(std::move(keyword), std::string(parameters));
  }
  return extensions;
}

Error ReplyError(const Reply& reply) { return Error(fmt::format("{:03} {}", reply.code, reply.text)); }

}  // namespace platform::smtp
