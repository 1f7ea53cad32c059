#pragma once

#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace platform {

// A coroutine that yields T; every I/O-bound operation of ours is one.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The cancellation context handed to every storage call. It carries no
// deadline; the server cancels it only when it shuts down.
struct Context {
  std::stop_token stop;

  bool Cancelled() const { return stop.stop_requested(); }
};

}  // namespace platform
