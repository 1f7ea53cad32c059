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
// and closed by a sweep that runs on io every five. With a mount, only paths
// under it are looked up, with the mount taken off ("/js/a.js" under the
// mount "/js" is a.js under root).
Handler StaticFiles(std::string root, boost::asio::io_context& io, std::string mount = {});

// Marks answers with a file for a request whose query is exactly "v=" and
// version as cacheable for a year: the version changes whenever they do.
Handler ImmutableVersionedFiles(std::string version);

// The content type of a file: from the extension of its name when known,
// otherwise from its first bytes.
std::string_view ContentTypeByExtension(std::string_view name);
std::string_view SniffContentType(std::string_view head);

}  // namespace platform::http
