#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/interfaces/repository.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/view/value.hpp"

namespace interfaces {

// The page cache of the public pages' view data. Stored values are lent,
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

  // While a lease lives, no page that Get handed out under it is freed, even
  // one replaced, evicted or flushed meanwhile. Taking one takes no lock and
  // touches no count that other threads share. Hold it for as long as the
  // page is used and no longer: everything dropped while it lives waits for it.
  class Lease {
   public:
    Lease(const ICache& cache, void* token) : cache_(&cache), token_(token) {}
    Lease(Lease&& other) noexcept : cache_(other.cache_), token_(std::exchange(other.token_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (token_ != nullptr) cache_->Release(token_);
    }
    // What the cache that gave the lease knows it by.
    void* Token() const { return token_; }

   private:
    const ICache* cache_;
    void* token_;
  };

  virtual ~ICache() = default;
  virtual Stats Snapshot() const = 0;
  virtual void FlushAll() = 0;
  // Calls listener on the flushing thread after every FlushAll. Set during
  // start-up only, before any request is served.
  virtual void OnFlush(std::function<void()> listener) = 0;
  virtual Lease Borrow() const = 0;
  // The page stored under key, valid while lease (one of this cache's) lives;
  // nullptr when there is none.
  virtual const platform::view::Value* Get(const Lease& lease, std::string_view key) const = 0;
  virtual void Set(std::string key, platform::view::Value value) = 0;

 private:
  // Ends a lease: called once for each token that Borrow handed out.
  virtual void Release(void* token) const noexcept = 0;
};

// Keeps the page caches of every instance over one database coherent.
class ICacheSync {
 public:
  virtual ~ICacheSync() = default;
  // The last statements of every administrative save, inside its
  // transaction: make the other instances empty their caches once it
  // commits. The caller empties this instance's cache once the transaction
  // has ended, committed or not, whenever Announce succeeded: this
  // instance's own watcher leaves the generation the save raised to it.
  // Runs no statement when the database holds no generation table (one
  // instance alone).
  virtual platform::Task<platform::Error> Announce(const platform::Context& ctx, IRepositories& save) = 0;
};

}  // namespace interfaces
