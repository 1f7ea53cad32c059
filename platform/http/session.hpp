#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <stop_token>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/context/context.hpp"
#include "platform/http/ctx.hpp"

namespace platform::http {

class App;

// The request bodies that all connections of one server hold at once, in
// bytes, against a limit: past it a new body is refused rather than read.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  // False, taking nothing, when bytes more would pass the limit.
  bool Take(std::uint64_t bytes);
  void Give(std::uint64_t bytes) { held_.fetch_sub(bytes); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_ = 0;
};

// The connections of one event loop that wait for a request, longest waiting
// first. Used only on that loop's thread.
class IdleConnections {
 public:
  struct Waiting {
    boost::asio::ip::tcp::socket* socket;
    bool closing = false;
    std::chrono::steady_clock::time_point since = {};
    // Asked to give its buffers back and wait on without them; resting once it has.
    bool toRest = false;
    bool resting = false;
  };
  using Place = std::list<Waiting>::iterator;

  Place Enter(boost::asio::ip::tcp::socket& socket);
  void Leave(Place place) { spare_.splice(spare_.end(), waiting_, place); }
  // Ends the waits of up to count connections that have waited longest, so
  // that they close and give their descriptors back.
  void CloseOldest(std::size_t count);
  // Ends the reads of the connections that have waited since before cutoff
  // holding a read buffer, so that they wait on without one.
  void RestOlderThan(std::chrono::steady_clock::time_point cutoff);

 private:
  std::list<Waiting> waiting_;
  // Places left, kept for the next to enter: a request costs no allocation.
  std::list<Waiting> spare_;
};

// What every connection of one server shares.
struct ConnectionSettings {
  App* app;
  const Renderer* renderer;
  platform::Context context;
  std::chrono::steady_clock::duration requestTimeout;
  std::chrono::steady_clock::duration firstByteTimeout;
  std::chrono::steady_clock::duration keepAliveTimeout;
  BodyBudget* bodies;
  // Requested when the server shuts down: idle connections close, busy ones
  // after their answer.
  std::stop_token draining;
  std::map<std::string, std::uint64_t, std::less<>> bodyLimits = {};  // by request path
};

// Reads requests from socket, dispatches them through the app and writes the
// answers, for as long as keep-alive holds. While it waits for a request the
// connection stands in idle. Ends without throwing.
Task<void> ServeConnection(boost::asio::ip::tcp::socket socket, const ConnectionSettings& settings,
                           IdleConnections& idle);

// Answers a connection beyond the concurrency limit with 503 and closes it.
Task<void> RefuseConnection(boost::asio::ip::tcp::socket socket);

}  // namespace platform::http
