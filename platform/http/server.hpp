#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string_view>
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
// request. One more loop, on the thread that calls Run, only accepts; the
// background tasks (such as the metrics sampler) have a loop and a thread of
// their own, so that neither a slow task nor a busy loop delays accepting.
//
// Connections use descriptors: when few are left (a reserve below the
// process's limit is reached, or accepting fails for want of them) the
// connections that have waited longest for a request are closed, so that a
// new visitor is still served while idle sockets fill the table.
class Server {
 public:
  Server(App& app, const Config& config);

  boost::asio::io_context& BackgroundLoop() { return background_; }
  std::size_t OpenConnections() const { return active_.load(); }
  Result<unsigned short> Bind(std::string_view address);
  Error Run();
  void Stop();
  // Stops accepting, closes idle connections and those whose answer is
  // written, and makes Run() return once none is left or grace has passed.
  // Safe from any thread.
  void Shutdown(std::chrono::steady_clock::duration grace);
  bool ShuttingDown() const { return draining_.stop_requested(); }

 private:
  struct Worker {
    IdleConnections idle;  // destroyed after the loop, whose connections stand in it
    boost::asio::io_context loop{1};
  };

  Task<void> Accept();
  Task<void> Drain(std::chrono::steady_clock::duration grace);
  Task<void> ServeCounted(boost::asio::ip::tcp::socket socket, IdleConnections& idle);
  // Asks the connections of loop that have been idle for a while to rest.
  static Task<void> RestIdle(boost::asio::io_context& loop, IdleConnections& idle);
  Worker& NextWorker();
  void CloseIdle(std::size_t count);
  void StopLoops();

  std::size_t maxConnections_;
  std::atomic<std::size_t> active_ = 0;
  std::stop_source stop_;
  std::stop_source draining_;
  BodyBudget bodies_;
  ConnectionSettings settings_;
  Error failure_;  // why accepting ended, when it did not end by Stop()
  // Past this many connections the longest idle ones are closed, this many at once.
  std::size_t crowded_ = 0;
  std::size_t closeAtOnce_ = 1;
  // Destroyed before the members above: pending connections still count down.
  boost::asio::io_context io_;
  boost::asio::io_context background_;
  std::vector<std::unique_ptr<Worker>> workers_;  // the loops of the network threads
  std::size_t nextLoop_ = 0;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace platform::http
