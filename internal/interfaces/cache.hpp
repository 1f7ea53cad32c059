#pragma once

#include <functional>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/interfaces/repository.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/view/value.hpp"

namespace interfaces {

// The page cache of the public pages' view data. Stored values are shared,
// never copied, and never changed after they were stored.
class ICache {
 public:
  // Figures for monitoring.
  struct Stats {
    std::uint64_t hits;
    std::uint64_t misses;
    std::uint64_t flushes;
    std::size_t entries;
    std::size_t bytes;  // estimated, as counted against the budget
  };

  virtual ~ICache() = default;
  virtual Stats Snapshot() const = 0;
  virtual void FlushAll() = 0;
  // Calls listener on the flushing thread after every FlushAll. Set during
  // start-up only, before any request is served.
  virtual void OnFlush(std::function<void()> listener) = 0;
  virtual std::optional<platform::view::Value> Get(std::string_view key) const = 0;
  virtual void Set(std::string key, platform::view::Value value) = 0;
};

// Keeps the page caches of every instance over one database coherent.
class ICacheSync {
 public:
  virtual ~ICacheSync() = default;
  // The last statement of every administrative save, inside its transaction:
  // makes the other instances empty their caches once it commits. Runs no
  // statement when the database holds no generation table (one instance alone).
  virtual platform::Task<platform::Error> Announce(const platform::Context& ctx, IRepositories& save) = 0;
};

}  // namespace interfaces
