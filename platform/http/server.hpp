#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <stop_token>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error/error.hpp"
#include "platform/http/app.hpp"
#include "platform/http/session.hpp"

namespace platform::http {

// The listening socket, one event loop per thread, and the count of
// connections being served.
//
// Each network thread, one per CPU the process may run on, runs a loop of
// its own, and each accepted connection lives on one of them, dealt
// round-robin: the threads share no queue and no lock on the way of a
// request. One more loop, on the thread that calls Run, accepts and runs the
// background tasks (IoContext), so that a slow one, such as the metrics
// sampler reading the host's connection table, delays no request.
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
  boost::asio::io_context& NextLoop();
  void StopLoops();

  std::size_t maxConnections_;
  std::atomic<std::size_t> active_ = 0;
  std::stop_source stop_;
  SessionSettings settings_;
  Error failure_;  // why accepting ended, when it did not end by Stop()
  // Destroyed before the members above: pending connections still count down.
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;  // the loops of the network threads
  std::size_t nextLoop_ = 0;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace platform::http
