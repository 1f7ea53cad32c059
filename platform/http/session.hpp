#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

#include "platform/context/context.hpp"
#include "platform/http/ctx.hpp"

namespace platform::http {

class App;

// What every connection of one server shares.
struct SessionSettings {
  App* app;
  const Renderer* renderer;
  platform::Context context;
  std::chrono::steady_clock::duration requestTimeout;
};

// Reads requests from socket, dispatches them through the app and writes the
// answers, for as long as keep-alive holds. Ends without throwing.
Task<void> ServeConnection(boost::asio::ip::tcp::socket socket, const SessionSettings& settings);

// Answers a connection beyond the concurrency limit with 503 and closes it.
Task<void> RefuseConnection(boost::asio::ip::tcp::socket socket);

}  // namespace platform::http
