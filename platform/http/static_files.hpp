#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/http/ctx.hpp"

namespace platform::http {

// Where a static stage is mounted and what it adds to every file it answers.
struct StaticMount {
  std::string prefix;  // a path such as "/uploads": only paths below it, looked up without it
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers GET and HEAD with the file the decoded request path names under
// root (a directory with its index.html); a path that names no file resets
// the answer and passes on. Opened files are kept for at least ten seconds
// and closed by a sweep that runs on io every five. With a mount, only paths
// under its prefix are looked up, with the prefix taken off ("/js/a.js" under
// "/js" is a.js under root), and its headers go with every file answered.
PlainStage StaticFiles(std::string root, boost::asio::io_context& io, StaticMount mount = {});

// Marks answers with a file for a request whose query is exactly "v=" and
// version as cacheable for a year: the version changes whenever they do.
PlainStage ImmutableVersionedFiles(std::string version);

// The content type of a file: from the extension of its name when known,
// otherwise from its first bytes.
std::string_view ContentTypeByExtension(std::string_view name);
std::string_view SniffContentType(std::string_view head);

}  // namespace platform::http
