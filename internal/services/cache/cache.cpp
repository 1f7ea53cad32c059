#include "internal/services/cache/cache.hpp"

#include <malloc.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace services::cache {

namespace {

namespace view = platform::view;

// What one heap block costs beyond the bytes asked for: the allocator's
// header and rounding, on average.
constexpr std::size_t kAllocationOverhead = 16;
// The counts and the vtable pointer beside an object made by make_shared.
constexpr std::size_t kSharedControl = 16;
// A red-black tree node's colour and three links.
constexpr std::size_t kTreeNode = 4 * sizeof(void*);

constexpr std::size_t Block(std::size_t bytes) { return bytes + kAllocationOverhead; }

bool IsInline(const std::string& text) {
  const auto* object = reinterpret_cast<const char*>(&text);
  return std::less_equal<>()(object, text.data()) && std::less<>()(text.data(), object + sizeof(text));
}

std::size_t OwnedTextBytes(const std::string& text) { return IsInline(text) ? 0 : Block(text.capacity() + 1); }

// A text read from a record field: its string lives in the record, on the
// heap once it is too long to sit inside the string object.
std::size_t FieldTextBytes(std::string_view text) {
  return text.size() < std::string().capacity() + 1 ? 0 : Block(text.size() + 1);
}

std::size_t ListBytes(const view::List& list) {
  std::size_t bytes = Block(kSharedControl + sizeof(list)) + Block(list.capacity() * sizeof(view::Value));
  for (const auto& item : list) bytes += EstimateBytes(item);
  return bytes;
}

std::size_t MapBytes(const view::Map& map) {
  std::size_t bytes = Block(kSharedControl + sizeof(map));
  for (const auto& [key, item] : map) {
    bytes += Block(kTreeNode + sizeof(view::Map::value_type)) + OwnedTextBytes(key) + EstimateBytes(item);
  }
  return bytes;
}

std::size_t RecordBytes(const view::Value::Record& record) {
  std::size_t bytes = Block(kSharedControl + record.type->objectBytes);
  for (const auto& field : record.type->fields) {
    const view::Value value = field.read(record.object);
    const auto text = value.AsText();
    bytes += text ? FieldTextBytes(*text) : EstimateBytes(value);
  }
  return bytes;
}

// One cached page. Readers mark it used; the writer clears the mark when it
// gives the page a second chance, so a page read since then is kept.
struct Page {
  Page(view::Value value, std::size_t bytes) : value(std::move(value)), bytes(bytes) {}

  void MarkUsed() const {
    // Only the first reader since the hand passed writes to the shared line.
    if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
  }

  view::Value value;
  std::size_t bytes;
  mutable std::atomic<bool> used{false};
  std::list<const std::string*>::iterator place;  // in the eviction order
};

// Lets the map be searched with a string_view, without building a key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using Entries = std::unordered_map<std::string, Page, TextHash, std::equal_to<>>;

// The map node, its bucket link and the entry's place in the order.
constexpr std::size_t kEntryOverhead =
    Block(sizeof(Entries::value_type) + 2 * sizeof(void*)) + sizeof(void*) + Block(3 * sizeof(void*));

// The pages with their eviction order, oldest first: a clock whose hand is
// the front, approximating least recently used without a write on every hit.
class Pages {
 public:
  explicit Pages(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  const Page* Find(std::string_view key) const {
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
  }

  // Stores or replaces a page; gives back the values it dropped.
  std::vector<view::Value> Store(std::string key, view::Value value, std::size_t bytes) {
    std::vector<view::Value> dropped;
    if (auto found = entries_.find(key); found != entries_.end()) dropped.push_back(Erase(found));
    if (bytes > maxBytes_) return dropped;
    while (usedBytes_ + bytes > maxBytes_) dropped.push_back(Erase(entries_.find(*Oldest())));

    auto [stored, _] = entries_.try_emplace(std::move(key), std::move(value), bytes);
    stored->second.place = order_.insert(order_.end(), &stored->first);
    usedBytes_ += bytes;
    return dropped;
  }

  std::size_t Count() const { return entries_.size(); }
  std::size_t Bytes() const { return usedBytes_; }

  // True once a quarter of the budget was dropped since the last time it said so.
  bool TrimDue() {
    if (droppedSinceTrim_ < maxBytes_ / 4) return false;
    droppedSinceTrim_ = 0;
    return true;
  }

 private:
  // The first page in the order not read since the hand last passed it.
  const std::string* Oldest() {
    for (;;) {
      const Page& page = entries_.find(*order_.front())->second;
      if (!page.used.exchange(false, std::memory_order_relaxed)) return order_.front();
      order_.splice(order_.end(), order_, order_.begin());
    }
  }

  view::Value Erase(Entries::iterator entry) {
    view::Value value = std::move(entry->second.value);
    usedBytes_ -= entry->second.bytes;
    droppedSinceTrim_ += entry->second.bytes;
    order_.erase(entry->second.place);
    entries_.erase(entry);
    return value;
  }

  std::size_t maxBytes_;
  std::size_t usedBytes_ = 0;
  std::size_t droppedSinceTrim_ = 0;
  Entries entries_;
  std::list<const std::string*> order_;
};

// The lock is held for one operation on the pages; whatever is freed (a
// replaced or evicted value, a flushed map) is freed after it is released.
class cache final : public interfaces::ICache {
 public:
  explicit cache(std::size_t maxBytes) : maxBytes(maxBytes), pages(std::make_unique<Pages>(maxBytes)) {}

  void FlushAll() override {
    auto emptied = std::make_unique<Pages>(maxBytes);
    {
      const std::unique_lock lock(mutex);
      pages.swap(emptied);
    }
    if (flushListener) flushListener();
    flushes.fetch_add(1, std::memory_order_relaxed);
  }

  Stats Snapshot() const override {
    std::size_t entries = 0;
    std::size_t bytes = 0;
    {
      const std::shared_lock lock(mutex);
      entries = pages->Count();
      bytes = pages->Bytes();
    }
    return Stats{hits.load(std::memory_order_relaxed), misses.load(std::memory_order_relaxed),
                 flushes.load(std::memory_order_relaxed), entries, bytes};
  }

  void OnFlush(std::function<void()> listener) override { flushListener = std::move(listener); }

  std::optional<view::Value> Get(std::string_view key) const override {
    const std::shared_lock lock(mutex);
    const Page* page = pages->Find(key);
    if (page == nullptr) {
      misses.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    hits.fetch_add(1, std::memory_order_relaxed);
    page->MarkUsed();
    return page->value;
  }

  void Set(std::string key, view::Value value) override {
    const std::size_t bytes = kEntryOverhead + OwnedTextBytes(key) + EstimateBytes(value);
    std::vector<view::Value> dropped;
    bool trim = false;
    {
      const std::unique_lock lock(mutex);
      dropped = pages->Store(std::move(key), std::move(value), bytes);
      trim = pages->TrimDue();
    }
    // Pages built and dropped on many threads leave holes all over the
    // allocator's per-thread arenas, which it keeps unless asked: under a
    // stream of evictions the process grew without end below its budget.
    dropped.clear();
    if (trim) ::malloc_trim(0);
  }

 private:
  const std::size_t maxBytes;
  std::unique_ptr<Pages> pages;
  mutable std::shared_mutex mutex;
  std::function<void()> flushListener;
  mutable std::atomic<std::uint64_t> hits = 0;
  mutable std::atomic<std::uint64_t> misses = 0;
  std::atomic<std::uint64_t> flushes = 0;
};

}  // namespace

std::size_t EstimateBytes(const view::Value& value) {
  return std::visit(
      [](const auto& held) -> std::size_t {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::string>) {
          return OwnedTextBytes(held);
        } else if constexpr (std::is_same_v<Held, view::Trusted>) {
          return OwnedTextBytes(held.html);
        } else if constexpr (std::is_same_v<Held, view::Shared<view::List>>) {
          return held.owner ? ListBytes(*held.items) : 0;
        } else if constexpr (std::is_same_v<Held, view::Shared<view::Map>>) {
          return held.owner ? MapBytes(*held.items) : 0;
        } else if constexpr (std::is_same_v<Held, view::Value::Record>) {
          return held.owner ? RecordBytes(held) : 0;
        } else {
          return 0;  // held inside the value itself, or borrowed
        }
      },
      value.Get());
}

platform::Result<std::size_t> BudgetBytes(std::string_view megabytes) {
  constexpr std::size_t kDefault = 256;
  constexpr std::size_t kLargest = 1024 * 1024;  // 1 TiB
  std::size_t count = kDefault;
  if (!megabytes.empty()) {
    const auto [end, ec] = std::from_chars(megabytes.data(), megabytes.data() + megabytes.size(), count);
    if (ec != std::errc{} || end != megabytes.data() + megabytes.size() || count == 0 || count > kLargest) {
      return platform::Fail(
          platform::Error("cache: CACHE_MAX_MB must be a whole number of MiB from 1 to 1048576, not \"" +
                          std::string(megabytes) + "\""));
    }
  }
  return count << 20;
}

std::unique_ptr<interfaces::ICache> Init(std::size_t maxBytes) { return std::make_unique<cache>(maxBytes); }

}  // namespace services::cache
