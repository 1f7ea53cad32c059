/*
 * Checks the body budget by plain calls and the idle list on real loopback sockets. The fixture
 * enters three accepted sockets into the list and starts a read wait on each. Closing ends those
 * waits, but their handlers, which record the error and take the connection off the list, run only
 * when a test polls the io_context. Between a call and the next poll the list still holds
 * connections already asked to end, and some tests rely on that gap.
 */
#include "platform/http/session.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(BodyBudget, TakesUpToItsLimitAndNoFurther) {
  BodyBudget budget(100);
  EXPECT_TRUE(budget.Take(60));
  // 60 held and 41 more make 101, one past the limit; since the refusal takes nothing, the next 40
  // fit exactly.
  EXPECT_FALSE(budget.Take(41));
  EXPECT_TRUE(budget.Take(40));
  EXPECT_FALSE(budget.Take(1));
  budget.Give(60);
  EXPECT_TRUE(budget.Take(60));
  // 100 bytes are held again here, and 100 + UINT64_MAX wraps round to 99 in 64 bits, so a check
  // by plain addition would let this through.
  EXPECT_FALSE(budget.Take(UINT64_MAX));
}

// Three accepted loopback connections that wait for a request in the order
// they came, each leaving the idle list when its wait ends.
class IdleConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    for (int i = 0; i < 3; ++i) {
      clients_.emplace_back(io_).connect(acceptor.local_endpoint());
      servers_.push_back(acceptor.accept());
    }
    // Waiting starts only once all sockets are accepted: the list keeps pointers to them, and a
    // growing vector would move them.
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      auto place = idle_.Enter(servers_[i]);
      servers_[i].async_wait(tcp::socket::wait_read, [this, i, place](const boost::system::error_code& ec) {
        ended_[i] = ec;
        idle_.Leave(place);
      });
    }
  }

  asio::io_context io_;
  std::vector<tcp::socket> clients_;
  std::vector<tcp::socket> servers_;
  IdleConnections idle_;
  // Empty while a wait is still running, so a wait that goes on can be told from one that ended.
  std::optional<boost::system::error_code> ended_[3];
};

TEST_F(IdleConnectionsTest, TheLongestWaitingAreClosedFirst) {
  idle_.CloseOldest(2);
  // Runs only the handlers that are ready and returns; run() would block on the third connection,
  // which still waits.
  io_.poll();
  EXPECT_EQ(ended_[0], asio::error::operation_aborted);
  EXPECT_EQ(ended_[1], asio::error::operation_aborted);
  EXPECT_FALSE(ended_[2].has_value());
  idle_.CloseOldest(5);
  io_.poll();
  EXPECT_EQ(ended_[2], asio::error::operation_aborted);
}

TEST_F(IdleConnectionsTest, ConnectionsAlreadyClosingAreNotCountedAgain) {
  idle_.CloseOldest(2);
  idle_.CloseOldest(1);  // before the first two have left the list
  io_.poll();
  for (const auto& ended : ended_) EXPECT_EQ(ended, asio::error::operation_aborted);
}

TEST_F(IdleConnectionsTest, ThoseWaitingSinceBeforeTheCutoffAreAskedToRestUnlessClosing) {
  idle_.RestOlderThan(std::chrono::steady_clock::time_point{});  // none waits since then
  io_.poll();
  for (const auto& ended : ended_) EXPECT_FALSE(ended.has_value());
  idle_.CloseOldest(1);
  idle_.RestOlderThan(std::chrono::steady_clock::now() + std::chrono::hours(1));
  idle_.RestOlderThan(std::chrono::steady_clock::now() + std::chrono::hours(1));  // asked once
  idle_.CloseOldest(2);  // a connection asked to rest may still be closed
  io_.poll();
  for (const auto& ended : ended_) EXPECT_EQ(ended, asio::error::operation_aborted);
}

}  // namespace
}  // namespace platform::http
