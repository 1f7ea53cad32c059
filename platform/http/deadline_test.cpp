#include "platform/http/deadline.hpp"

#include <array>
#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An accepted loopback connection whose server side reads while the client
// stays silent, so that only the deadline can end the read.
class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    server_ = acceptor.accept();
  }

  void Read() {
    server_.async_read_some(asio::buffer(byte_),
                            [this](const boost::system::error_code& ec, std::size_t) { ended_ = ec; });
  }

  // Runs the loop until the read ended or for at most limit.
  void RunFor(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(until - std::chrono::steady_clock::now());
    }
  }

  asio::io_context io_;
  tcp::socket client_{io_};
  tcp::socket server_{io_};
  std::array<char, 1> byte_{};
  std::optional<boost::system::error_code> ended_;
};

TEST_F(DeadlineTest, ThePassingMomentCancelsTheRead) {
  Deadline deadline(server_);
  deadline.Arm(10ms);
  Read();
  RunFor(5s);
  EXPECT_EQ(ended_, asio::error::operation_aborted);
  EXPECT_TRUE(deadline.Passed());
  deadline.Arm(1h);  // a new deadline forgets the one that passed
  EXPECT_FALSE(deadline.Passed());
}

TEST_F(DeadlineTest, AMomentMovedCloserReplacesTheFartherOne) {
  Deadline deadline(server_);
  deadline.Arm(1h);
  deadline.Arm(10ms);
  Read();
  RunFor(5s);
  EXPECT_EQ(ended_, asio::error::operation_aborted);
  EXPECT_TRUE(deadline.Passed());
}

TEST_F(DeadlineTest, AMomentMovedFartherOrDisarmedCancelsNothing) {
  struct Case {
    const char* name;
    bool disarm;
  };
  for (const Case c : {Case{"moved farther", false}, Case{"disarmed", true}}) {
    ended_.reset();
    Deadline deadline(server_);
    deadline.Arm(10ms);
    if (c.disarm) {
      deadline.Disarm();
    } else {
      deadline.Arm(1h);  // the pending wait at 10 ms finds it ahead and waits again
    }
    Read();
    RunFor(100ms);
    EXPECT_FALSE(ended_.has_value()) << c.name;
    EXPECT_FALSE(deadline.Passed()) << c.name;
    server_.cancel();
    RunFor(5s);
    EXPECT_EQ(ended_, asio::error::operation_aborted) << c.name;
  }
}

TEST_F(DeadlineTest, AWaitThatOutlivesItsDeadlineTouchesNothing) {
  {
    Deadline deadline(server_);
    deadline.Arm(1ms);
  }
  Read();
  RunFor(50ms);
  EXPECT_FALSE(ended_.has_value());
  server_.cancel();
  RunFor(5s);
}

}  // namespace
}  // namespace platform::http
