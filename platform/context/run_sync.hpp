#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/context/context.hpp"

namespace platform {

// Runs one task to its end on a private event loop, for the places that have
// none: start-up checks and tests. Rethrows what the task throws.
template <class T>
T RunSync(Task<T> task) {
  boost::asio::io_context loop;
  auto done = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
  loop.run();
  return done.get();
}

}  // namespace platform
