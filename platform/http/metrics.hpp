#pragma once

#include <boost/asio/io_context.hpp>

#include "platform/http/ctx.hpp"

namespace platform::http {

// The live metrics page of the administration: figures of this process and
// of the host, sampled every three seconds by one task on io, which starts
// now. "Accept: application/json" gets the latest sample as JSON; anything
// else gets the page that charts it. Only GET is answered.
Handler Metrics(boost::asio::io_context& io);

}  // namespace platform::http
