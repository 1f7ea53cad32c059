#include "internal/services/cache_sync/cache_sync.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "platform/context/run_sync.hpp"
#include "platform/log/log.hpp"

namespace services::cache_sync {

namespace {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Task;

constexpr std::chrono::milliseconds kDefaultInterval{1000};
constexpr std::int64_t kShortestMs = 10;
constexpr std::int64_t kLongestMs = 3'600'000;
// No save of this instance yet: the table's count starts at 0.
constexpr std::int64_t kNoneOwn = -1;

// A database without the generation table: nothing to tell or to watch.
class alone final : public interfaces::ICacheSync {
 public:
  Task<Error> Announce(const Context&, interfaces::IRepositories&) override { co_return Error{}; }
};

class watched final : public interfaces::ICacheSync {
 public:
  watched(interfaces::ICacheGenerationRepository& generations, interfaces::ICache& cache,
          std::chrono::milliseconds interval, std::optional<std::int64_t> seen)
      : generations(generations),
        cache(cache),
        interval(interval),
        seen(seen),
        watcher([this](const std::stop_token& stop) { Watch(stop); }) {}

  // Told before the commit, since the watcher may read the generation the
  // moment it commits. Should the commit fail, another instance may raise
  // the generation to the same number and the watcher would leave it too;
  // the save's flush after the transaction, which comes either way, then
  // covers it.
  Task<Error> Announce(const Context& ctx, interfaces::IRepositories& save) override {
    const Result<std::int64_t> raised = co_await save.GetCacheGenerationRepository().Increment(ctx);
    if (!raised) co_return raised.error();
    own.store(*raised, std::memory_order_relaxed);
    co_return Error{};
  }

 private:
  // Runs off the network threads; a read waits for the database as long as
  // it takes, and only this thread waits with it.
  void Watch(const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool failing = false;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, interval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      const platform::Result<std::int64_t> generation = platform::RunSync(generations.Get(Context{stop}));
      if (!generation) {
        if (!failing) platform::log::Print("cache sync: reading the generation failed: " + generation.error().Text());
        failing = true;
        continue;
      }
      if (failing) platform::log::Print("cache sync: the generation is read again");
      failing = false;
      // An unknown start (the first read failed) may hide a change too. This
      // instance's own save empties the cache after its commit, which covers
      // its generation and every one before.
      if ((!seen || *seen != *generation) && *generation != own.load(std::memory_order_relaxed)) {
        cache.FlushAll();
      }
      seen = *generation;
    }
  }

  interfaces::ICacheGenerationRepository& generations;
  interfaces::ICache& cache;
  const std::chrono::milliseconds interval;
  std::optional<std::int64_t> seen;         // touched by the watcher thread alone once it runs
  std::atomic<std::int64_t> own{kNoneOwn};  // the generation this instance's last save raised to
  std::jthread watcher;                     // last: stopped and joined before the members above go
};

}  // namespace

platform::Result<std::chrono::milliseconds> ParseInterval(const std::string& text) {
  if (text.empty()) return kDefaultInterval;
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc{} || end != text.data() + text.size() || ms < kShortestMs || ms > kLongestMs) {
    return platform::Fail(Error(
        fmt::format("cache sync: CACHE_SYNC_INTERVAL_MS must be a number of milliseconds from {} to {}, not \"{}\"",
                    kShortestMs, kLongestMs, text)));
  }
  return std::chrono::milliseconds(ms);
}

platform::Result<std::unique_ptr<interfaces::ICacheSync>> Init(const interfaces::IEnv& env,
                                                               interfaces::ICacheGenerationRepository& generations,
                                                               interfaces::ICache& cache) {
  auto interval = ParseInterval(env.GetCacheSyncInterval());
  if (!interval) return platform::Fail(interval.error());
  // Start-up has no request to be cancelled by: background contexts.
  auto exists = platform::RunSync(generations.Exists(Context{}));
  if (!exists) return platform::Fail(exists.error());
  if (!*exists) {
    platform::log::Print(
        "cache sync: the database has no cache_generation table; this instance's page cache follows its own saves "
        "alone");
    return std::unique_ptr<interfaces::ICacheSync>(std::make_unique<alone>());
  }
  // Read before the first page is cached, so that a save from now on is a change.
  auto generation = platform::RunSync(generations.Get(Context{}));
  std::optional<std::int64_t> seen;
  if (generation) seen = *generation;
  return std::unique_ptr<interfaces::ICacheSync>(std::make_unique<watched>(generations, cache, *interval, seen));
}

}  // namespace services::cache_sync
