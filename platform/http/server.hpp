#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>
#include <stop_token>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error/error.hpp"
#include "platform/http/app.hpp"
#include "platform/http/session.hpp"

namespace platform::http {

// The listening socket, the event loop and its threads, and the count of
// connections being served.
class Server {
 public:
  Server(App& app, const Config& config);

  boost::asio::io_context& IoContext() { return io_; }
  Result<unsigned short> Bind(std::string_view address);
  Error Run();
  void Stop();

 private:
  Task<void> Accept();
  Task<void> ServeCounted(boost::asio::ip::tcp::socket socket);

  std::size_t maxConnections_;
  std::atomic<std::size_t> active_ = 0;
  std::stop_source stop_;
  SessionSettings settings_;
  Error failure_;  // why accepting ended, when it did not end by Stop()
  // Destroyed before the members above: pending connections still count down.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace platform::http
