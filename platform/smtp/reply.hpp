#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace platform::smtp {

// A server reply: its three-digit code and its text, the lines of a
// multi-line reply joined with "\n".
struct Reply {
  int code = 0;
  std::string text;
};

// One line of a reply, without its line end.
struct ReplyLine {
  int code = 0;
  bool more = false;  // "250-..." : further lines follow
  std::string_view text;
};

// Parses "ddd text", "ddd-text" or a bare "ddd"; anything else is a protocol error.
Result<ReplyLine> ParseReplyLine(std::string_view line);

// The service extensions of an EHLO reply: every line after the first names
// one, its keyword (upper-cased) up to the first space, its parameters after it.
using Extensions = std::map<std::string, std::string, std::less<>>;
Extensions ParseExtensions(std::string_view ehloText);

// The error of a reply with an unexpected code: the code, a space and the text.
Error ReplyError(const Reply& reply);

}  // namespace platform::smtp
