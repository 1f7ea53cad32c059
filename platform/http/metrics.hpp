#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/http/ctx.hpp"

namespace platform::http {

// The live metrics page of the administration: figures of this process and
// of the host, sampled every three seconds by one task on background (a loop
// that serves no connection), which starts now. The process's connections are
// what openConnections counts; the host's figures cost the same however many
// connections there are. "Accept: application/json" gets the latest sample as
// JSON; anything else gets the page that charts it, with pageHeader (HTML) at
// its top; the page asks for "?history" and gets the last ten minutes of
// samples with the latest one, so that its charts are full at once. Only GET
// is answered.
Handler Metrics(boost::asio::io_context& background, std::function<std::size_t()> openConnections,
                std::string_view pageHeader = {});

}  // namespace platform::http
