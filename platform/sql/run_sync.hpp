#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/context/context.hpp"

namespace platform::sql {

// Runs one task to its end on a private event loop, for the places that have
// none: start-up checks and tests. Rethrows what the task throws.
template <class T>
T RunSync(Task<T> task) {
  boost::asio::io_context loop;
  std::optional<T> value;
  std::exception_ptr thrown;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr error, T result) {
    thrown = error;
    if (!error) value.emplace(std::move(result));
  });
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*value);
}

}  // namespace platform::sql
