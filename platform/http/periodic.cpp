/*
 * Repeats a callback on an event loop from one detached coroutine, which sleeps before each call
 * and ends when the callback returns false or the wait fails.
 */
#include "platform/http/periodic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/context/context.hpp"

namespace platform::http {

namespace {

Task<void> Loop(std::chrono::steady_clock::duration period, std::function<bool()> tick) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  do {
    // Set anew after tick returns, so calls cannot overlap and a slow tick pushes the next one
    // back.
    timer.expires_after(period);
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;  // the event loop is going away
  } while (tick());
}

}  // namespace

void RunEvery(boost::asio::io_context& io, std::chrono::steady_clock::duration period, std::function<bool()> tick) {
  boost::asio::co_spawn(io, Loop(period, std::move(tick)), boost::asio::detached);
}

}  // namespace platform::http
