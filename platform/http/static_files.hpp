#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/http/ctx.hpp"

namespace platform::http {

// Answers GET and HEAD with the file the decoded request path names under
// root (a directory with its index.html); a path that names no file resets
// the answer and passes on. Opened files are kept for at least ten seconds
// and closed by a sweep that runs on io every five.
Handler StaticFiles(std::string root, boost::asio::io_context& io);

// Dates of HTTP fields ("Sun, 06 Nov 1994 08:49:37 GMT"). Parsing also takes
// the two obsolete forms that recipients must accept.
std::string FormatHttpDate(std::time_t time);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The content type of a file: from the extension of its name when known,
// otherwise from its first bytes.
std::string_view ContentTypeByExtension(std::string_view name);
std::string_view SniffContentType(std::string_view head);

}  // namespace platform::http
