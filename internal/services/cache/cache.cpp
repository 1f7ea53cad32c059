#include "internal/services/cache/cache.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace services::cache {

namespace {

// Lets the map be searched with a string_view, without building a key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using Entries = std::unordered_map<std::string, platform::view::Value, TextHash, std::equal_to<>>;

// The lock is held for one map operation only; whatever is freed (a replaced
// value, a flushed map) is freed after it is released.
class cache final : public interfaces::ICache {
 public:
  void FlushAll() override {
    auto emptied = std::make_shared<Entries>();
    {
      const std::unique_lock lock(mutex);
      data.swap(emptied);
    }
    if (flushListener) flushListener();
    flushes.fetch_add(1, std::memory_order_relaxed);
  }

  Stats Snapshot() const override {
    std::size_t entries = 0;
    {
      const std::shared_lock lock(mutex);
      entries = data->size();
    }
    return Stats{hits.load(std::memory_order_relaxed), misses.load(std::memory_order_relaxed),
                 flushes.load(std::memory_order_relaxed), entries};
  }

  void OnFlush(std::function<void()> listener) override { flushListener = std::move(listener); }

  std::optional<platform::view::Value> Get(std::string_view key) const override {
    const std::shared_lock lock(mutex);
    const auto found = data->find(key);
    if (found == data->end()) {
      misses.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    hits.fetch_add(1, std::memory_order_relaxed);
    return found->second;
  }

  void Set(std::string key, platform::view::Value value) override {
    platform::view::Value replaced;
    {
      const std::unique_lock lock(mutex);
      replaced = std::exchange((*data)[std::move(key)], std::move(value));
    }
  }

 private:
  std::shared_ptr<Entries> data = std::make_shared<Entries>();
  mutable std::shared_mutex mutex;
  std::function<void()> flushListener;
  mutable std::atomic<std::uint64_t> hits = 0;
  mutable std::atomic<std::uint64_t> misses = 0;
  std::atomic<std::uint64_t> flushes = 0;
};

}  // namespace

std::unique_ptr<interfaces::ICache> Init() { return std::make_unique<cache>(); }

}  // namespace services::cache
