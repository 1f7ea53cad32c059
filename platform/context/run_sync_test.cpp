/*
 * Checks that RunSync carries a task through real suspensions on its own loop and then hands over
 * a copyable result, a move-only one, none at all or the task's exception.
 */
#include "platform/context/run_sync.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace platform {
namespace {

namespace asio = boost::asio;

// Suspends on the loop it runs on, so the answer comes only if that loop runs.
Task<std::string> AfterAWait(std::string text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  // A second suspension, this time resumed from the loop's queue instead of a timer.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return text;
}

Task<std::unique_ptr<int>> MoveOnly(int value) { co_return std::make_unique<int>(value); }

Task<void> Sets(int& target, int value) {
  co_await AfterAWait("");
  // Written after a suspension, so the test reads 3 only if RunSync waited for the end.
  target = value;
}

Task<int> Throws() {
  co_await AfterAWait("");
  throw std::runtime_error("boom");
}

TEST(RunSync, RunsTheTaskToItsEndAndHandsBackWhatItGave) {
  EXPECT_EQ(RunSync(AfterAWait("done")), "done");
  EXPECT_EQ(*RunSync(MoveOnly(7)), 7);
  int target = 0;
  RunSync(Sets(target, 3));
  EXPECT_EQ(target, 3);
}

TEST(RunSync, RethrowsWhatTheTaskThrows) { EXPECT_THROW(RunSync(Throws()), std::runtime_error); }

}  // namespace
}  // namespace platform
