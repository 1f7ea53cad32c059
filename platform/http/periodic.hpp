#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace platform::http {

// Runs tick on io every period, the first time one period from now, for as
// long as tick returns true. One coroutine on io does it; nothing else waits.
void RunEvery(boost::asio::io_context& io, std::chrono::steady_clock::duration period, std::function<bool()> tick);

}  // namespace platform::http
