#include "internal/services/cache/cache.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
  return std::less_equal<>()(object, text.data()) && std::less<>()(text.data(), object + sizeof(std::string));
}

std::size_t OwnedTextBytes(const std::string& text) { return IsInline(text) ? 0 : Block(text.capacity() + 1); }

// A text read from a record field: its string lives in the record, on the
// heap once it is too long to sit inside the string object.
std::size_t FieldTextBytes(std::string_view text) {
  return text.size() < std::string().capacity() + 1 ? 0 : Block(text.size() + 1);
}

std::size_t ListBytes(const view::List& list) {
  std::size_t bytes = Block(kSharedControl + sizeof(view::List)) + Block(list.capacity() * sizeof(view::Value));
  for (const auto& item : list) bytes += EstimateBytes(item);
  return bytes;
}

std::size_t MapBytes(const view::Map& map) {
  std::size_t bytes = Block(kSharedControl + sizeof(view::Map));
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

// One cached page, never changed once readers can see it but for their
// mark: the writer clears it when it gives the page a second chance, so a
// page read since then is kept.
struct Page {
  Page(std::string key, std::size_t hash, view::Value value, std::size_t bytes)
      : key(std::move(key)), hash(hash), value(std::move(value)), bytes(bytes) {}

  void MarkUsed() const {
    // Only the first reader since the hand passed writes to the shared line.
    if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
  }

  const std::string key;
  const std::size_t hash;
  const view::Value value;
  const std::size_t bytes;
  mutable std::atomic<bool> used{false};
  mutable std::list<std::unique_ptr<Page>>::iterator place;  // in the eviction order; the writer's alone
};

std::size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Where a removed page was: a search goes on past it.
const Page kGone("", 0, view::Value(), 0);

// The pages by key, probed linearly from the key's hash. Readers search it
// without a lock while the one writer at a time fills and clears slots;
// at most half of the slots are ever taken, so a search meets an empty one.
class Table {
 public:
  explicit Table(std::size_t capacity) : mask_(capacity - 1), slots_(capacity) {}

  // Loads are sequentially consistent, as are the writer's stores: a
  // reader's loads here and its lease's announcement are ordered against
  // the writer's removals and its look at the leases (see Readers).
  const Page* Find(std::string_view key, std::size_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Page* held = slots_[i].load();
      if (held == nullptr || (held != &kGone && held->hash == hash && held->key == key)) return held;
    }
  }

  // The writer's side.
  bool HasRoomForOneMore() const { return 2 * (taken_ + 1) <= slots_.size(); }

  void Insert(const Page& page) {
    for (std::size_t i = page.hash & mask_;; i = (i + 1) & mask_) {
      const Page* held = slots_[i].load(std::memory_order_relaxed);
      if (held == nullptr) ++taken_;
      if (held == nullptr || held == &kGone) {
        slots_[i].store(&page);
        return;
      }
    }
  }

  void Replace(const Page& old, const Page& page) { SlotOf(old).store(&page); }
  void Remove(const Page& page) { SlotOf(page).store(&kGone); }

 private:
  // The slot of a page the table holds.
  std::atomic<const Page*>& SlotOf(const Page& page) {
    for (std::size_t i = page.hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].load(std::memory_order_relaxed) == &page) return slots_[i];
    }
  }

  const std::size_t mask_;
  std::vector<std::atomic<const Page*>> slots_;
  std::size_t taken_ = 0;  // slots ever filled, the gone ones too
};

constexpr std::size_t kSmallestTable = 64;

// A table with room for count pages and as many again stored after them.
std::unique_ptr<Table> TableFor(std::size_t count) {
  return std::make_unique<Table>(std::max(kSmallestTable, std::bit_ceil(4 * (count + 1))));
}

// The page, its place in the order and, on average, three table slots.
constexpr std::size_t kEntryOverhead = Block(sizeof(Page)) + Block(3 * sizeof(void*)) + 3 * sizeof(void*);

// Epoch-based reclamation. A lease announces in a slot of its own the epoch
// it began in; whatever the writer drops is tagged with the epoch it was
// dropped in, and the epoch moves on. Every lease that could still reach
// a dropped thing began in its epoch or earlier, so it is freed once every
// lease announces a later one or none. A lease is one compare-and-swap on
// a line its thread has to itself, and leases of one thread may overlap
// (requests interleave on a network thread) or end on another thread.
class Readers {
 public:
  struct alignas(64) Slot {
    static constexpr std::uint64_t kFree = ~std::uint64_t{0};
    std::atomic<std::uint64_t> epoch{kFree};
    // The lease holding the slot is the only writer; the slot passes from
    // one lease to the next through epoch.
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
  };

  Readers() = default;
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    for (Block* block = first_.next.load(); block != nullptr;) delete std::exchange(block, block->next.load());
  }

  Slot& Enter() {
    const std::uint64_t now = epoch_.load();
    // Each thread starts at a slot of its own, so threads do not share lines.
    static std::atomic<std::size_t> threads = 0;
    thread_local const std::size_t start = threads.fetch_add(1, std::memory_order_relaxed);
    for (Block* block = &first_;; block = Next(*block)) {
      for (std::size_t i = 0; i < kPerBlock; ++i) {
        Slot& slot = block->slots[(start + i) % kPerBlock];
        std::uint64_t free = Slot::kFree;
        if (slot.epoch.load(std::memory_order_relaxed) == free && slot.epoch.compare_exchange_strong(free, now)) {
          return slot;
        }
      }
    }
  }

  static void Leave(Slot& slot) { slot.epoch.store(Slot::kFree, std::memory_order_release); }

  // The epoch a thing dropped now is tagged with; the epoch moves on.
  std::uint64_t Drop() { return epoch_.fetch_add(1); }

  // The earliest epoch a lease began in, kFree when none lives.
  std::uint64_t Oldest() const {
    std::uint64_t oldest = Slot::kFree;
    ForEach([&](const Slot& slot) { oldest = std::min(oldest, slot.epoch.load()); });
    return oldest;
  }

  template <class Visit>
  void ForEach(Visit visit) const {
    for (const Block* block = &first_; block != nullptr; block = block->next.load()) {
      for (const Slot& slot : block->slots) visit(slot);
    }
  }

 private:
  static constexpr std::size_t kPerBlock = 64;
  // More leases at once than slots add a block, kept until the cache goes.
  struct Block {
    std::array<Slot, kPerBlock> slots;
    std::atomic<Block*> next{nullptr};
  };

  static Block* Next(Block& block) {
    if (Block* next = block.next.load()) return next;
    auto added = std::make_unique<Block>();
    Block* expected = nullptr;
    if (block.next.compare_exchange_strong(expected, added.get())) return added.release();
    return expected;
  }

  std::atomic<std::uint64_t> epoch_{0};
  Block first_;
};

// What the writer took out of the readers' sight, freed when no lease can
// still reach it.
struct Dropped {
  std::uint64_t epoch;
  std::size_t evictedBytes;  // what freeing it gives back for the trim
  std::unique_ptr<const Page> page;
  std::unique_ptr<const Table> table;
};

// One writer at a time, behind the mutex, for one operation; whatever it
// frees is freed after the mutex is released. Readers take no lock: they
// search the table whose address they load, under a lease.
class cache final : public interfaces::ICache {
 public:
  explicit cache(std::size_t maxBytes) : maxBytes(maxBytes), owned(TableFor(0)), table(owned.get()) {}

  void FlushAll() override {
    std::vector<Dropped> freed;
    {
      const std::scoped_lock lock(mutex);
      Publish(TableFor(0));
      for (auto& page : order) Drop(Dropped{0, 0, std::move(page), nullptr});
      order.clear();
      usedBytes = 0;
      freed = Collect();
    }
    freed.clear();
    if (flushListener) flushListener();
    flushes.fetch_add(1, std::memory_order_relaxed);
  }

  Stats Snapshot() const override {
    Stats stats{0, 0, flushes.load(std::memory_order_relaxed), 0, 0};
    readers.ForEach([&](const Readers::Slot& slot) {
      stats.hits += slot.hits.load(std::memory_order_relaxed);
      stats.misses += slot.misses.load(std::memory_order_relaxed);
    });
    const std::scoped_lock lock(mutex);
    stats.entries = order.size();
    stats.bytes = usedBytes;
    return stats;
  }

  void OnFlush(std::function<void()> listener) override { flushListener = std::move(listener); }

  Lease Borrow() const override { return Lease(*this, &readers.Enter()); }

  const view::Value* Get(const Lease& lease, std::string_view key) const override {
    auto& slot = *static_cast<Readers::Slot*>(lease.Token());
    const Page* page = table.load()->Find(key, Hash(key));
    auto& count = page == nullptr ? slot.misses : slot.hits;
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (page == nullptr) return nullptr;
    page->MarkUsed();
    return &page->value;
  }

  void Set(std::string key, view::Value value) override {
    const std::size_t bytes = kEntryOverhead + OwnedTextBytes(key) + EstimateBytes(value);
    std::vector<Dropped> freed;
    bool trim = false;
    {
      const std::scoped_lock lock(mutex);
      Store(std::move(key), std::move(value), bytes);
      freed = Collect();
      trim = TrimDue(freed);
    }
    // Pages built and dropped on many threads leave holes all over the
    // allocator's per-thread arenas, which it keeps unless asked: under a
    // stream of evictions the process grew without end below its budget.
    freed.clear();
    if (trim) ::malloc_trim(0);
  }

 private:
  void Release(void* token) const noexcept override { Readers::Leave(*static_cast<Readers::Slot*>(token)); }

  // Stores or replaces a page; past the budget the oldest pages not read
  // since the clock's hand last passed them make room.
  void Store(std::string key, view::Value value, std::size_t bytes) {
    const std::size_t hash = Hash(key);
    const Page* old = owned->Find(key, hash);
    std::unique_ptr<Page> replaced;
    if (old != nullptr) {
      replaced = std::move(*old->place);
      order.erase(old->place);
      usedBytes -= old->bytes;
    }
    if (bytes > maxBytes) {
      if (replaced) Evict(std::move(replaced));
      return;
    }
    while (usedBytes + bytes > maxBytes) Evict(Oldest());

    auto page = std::make_unique<Page>(std::move(key), hash, std::move(value), bytes);
    if (replaced) {
      owned->Replace(*replaced, *page);  // never missing for a reader meanwhile
      const std::size_t replacedBytes = replaced->bytes;
      Drop(Dropped{0, replacedBytes, std::move(replaced), nullptr});
    } else {
      if (!owned->HasRoomForOneMore()) Grow();
      owned->Insert(*page);
    }
    usedBytes += bytes;
    Page& stored = *page;
    stored.place = order.insert(order.end(), std::move(page));
  }

  // The first page in the order not read since the hand last passed it,
  // taken out of the order.
  std::unique_ptr<Page> Oldest() {
    while (order.front()->used.exchange(false, std::memory_order_relaxed)) {
      order.splice(order.end(), order, order.begin());
    }
    auto oldest = std::move(order.front());
    order.pop_front();
    usedBytes -= oldest->bytes;
    return oldest;
  }

  void Evict(std::unique_ptr<Page> page) {
    owned->Remove(*page);
    const std::size_t evictedBytes = page->bytes;
    Drop(Dropped{0, evictedBytes, std::move(page), nullptr});
  }

  // A table of the pages in the order, without the gone ones.
  void Grow() {
    auto grown = TableFor(order.size());
    for (const auto& page : order) grown->Insert(*page);
    Publish(std::move(grown));
  }

  void Publish(std::unique_ptr<Table> next) {
    table.store(next.get());
    Drop(Dropped{0, 0, nullptr, std::exchange(owned, std::move(next))});
  }

  void Drop(Dropped dropped) {
    dropped.epoch = readers.Drop();
    retired.push_back(std::move(dropped));
  }

  // What no lease can reach any more, to be freed outside the lock.
  std::vector<Dropped> Collect() {
    const std::uint64_t oldest = readers.Oldest();
    std::vector<Dropped> freed;
    const auto unreachable =
        std::ranges::partition(retired, [&](const Dropped& dropped) { return dropped.epoch >= oldest; });
    std::ranges::move(unreachable, std::back_inserter(freed));
    retired.erase(unreachable.begin(), unreachable.end());
    return freed;
  }

  // True once a quarter of the budget was freed from evictions since the
  // last time it said so.
  bool TrimDue(const std::vector<Dropped>& freed) {
    for (const auto& dropped : freed) freedSinceTrim += dropped.evictedBytes;
    if (freedSinceTrim < maxBytes / 4) return false;
    freedSinceTrim = 0;
    return true;
  }

  const std::size_t maxBytes;
  mutable std::mutex mutex;
  // The writer's: the current table, the pages oldest first, what waits for leases.
  std::unique_ptr<Table> owned;
  std::list<std::unique_ptr<Page>> order;
  std::size_t usedBytes = 0;
  std::size_t freedSinceTrim = 0;
  std::vector<Dropped> retired;
  // The readers'.
  std::atomic<const Table*> table;
  mutable Readers readers;
  std::function<void()> flushListener;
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
