/*
 * Exercises the page cache through its public interface: lookups, replacement, flushes, eviction
 * under a budget, parsing of the budget setting and the size estimates the budget rests on. A read
 * goes through a lease from Borrow, and the pointer Get returns is good only while that lease
 * lives, so the helpers finish with the page before their lease ends. Lifetime tests watch page
 * data through weak pointers and force reclamation with a further flush. The budget tests replay
 * short scripts of steps and then look at which keys remain.
 */
#include "internal/services/cache/cache.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/record/record.hpp"

namespace services::cache {
namespace {

using platform::view::List;
using platform::view::Map;
using platform::view::Value;

// More than the pages of the tests that use it take up, so a page missing there was not lost to
// eviction.
constexpr std::size_t kRoomy = std::size_t{1} << 20;

Value PageData(std::string title) { return Value(Map{{"title", Value(std::move(title))}}); }

// The page must be a map with a text under title. The text is copied, so the result may outlive
// the lease.
std::string TitleOf(const Value& page) { return std::string(*page.AsMap()->at("title").AsText()); }

// Looking counts as reading: Get adds a hit or a miss to the statistics and marks a found page as
// used, which earns it a second chance when the eviction hand next reaches it.
bool Holds(const interfaces::ICache& cache, std::string_view key) {
  const auto lease = cache.Borrow();
  return cache.Get(lease, key) != nullptr;
}

// The title of the page under key, "" when there is none.
std::string TitleAt(const interfaces::ICache& cache, std::string_view key) {
  const auto lease = cache.Borrow();
  const Value* page = cache.Get(lease, key);
  return page == nullptr ? "" : TitleOf(*page);
}

TEST(Cache, NewCacheHasNothing) {
  const auto cache = Init(kRoomy);
  EXPECT_FALSE(Holds(*cache, "all-preview-articles"));
  EXPECT_FALSE(Holds(*cache, ""));
}

TEST(Cache, GetReturnsTheVeryValueStored) {
  const auto cache = Init(kRoomy);
  const Value stored = PageData("main");
  cache->Set("all-preview-articles", stored);

  const auto lease = cache->Borrow();
  const Value* got = cache->Get(lease, "all-preview-articles");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AsMap(), stored.AsMap());  // the same shared map, not a copy
}

TEST(Cache, SecondSetReplacesTheFirst) {
  const auto cache = Init(kRoomy);
  cache->Set("tagphp", PageData("first"));
  cache->Set("tagphp", PageData("second"));
  EXPECT_EQ(TitleAt(*cache, "tagphp"), "second");
}

TEST(Cache, KeysAreExactByteStrings) {
  const auto cache = Init(kRoomy);
  cache->Set("tagphp", PageData("tag"));
  cache->Set("articlephp", PageData("article"));
  EXPECT_EQ(TitleAt(*cache, "tagphp"), "tag");
  EXPECT_EQ(TitleAt(*cache, "articlephp"), "article");
  EXPECT_FALSE(Holds(*cache, "tagPHP"));
  EXPECT_FALSE(Holds(*cache, "tagphp "));
  EXPECT_FALSE(Holds(*cache, "tag"));
}

// The table starts with 64 slots and fills at most half, so a thousand pages rebuild it at the
// 33rd, 129th and 513th new key, to 256, 1024 and 4096 slots, and each page must survive that. The
// second loop replaces 143 of them (0, 7, up to 994), which reuses their slots.
TEST(Cache, ManyPagesAreEachFoundUnderTheirOwnKey) {
  const auto cache = Init(kRoomy);
  for (int n = 0; n < 1000; ++n) cache->Set("article" + std::to_string(n), PageData(std::to_string(n)));
  for (int n = 0; n < 1000; n += 7) cache->Set("article" + std::to_string(n), PageData("again " + std::to_string(n)));
  for (int n = 0; n < 1000; ++n) {
    EXPECT_EQ(TitleAt(*cache, "article" + std::to_string(n)), (n % 7 == 0 ? "again " : "") + std::to_string(n));
  }
  EXPECT_EQ(cache->Snapshot().entries, 1000U);
}

TEST(Cache, FlushAllEmptiesAndLeavesReadersTheirValues) {
  const auto cache = Init(kRoomy);
  cache->FlushAll();  // harmless on an empty cache
  EXPECT_FALSE(Holds(*cache, "tagphp"));

  cache->Set("tagphp", PageData("tag"));
  cache->Set("articlego", PageData("article"));
  // Begun before the flush, so its epoch is not later than the one the flush tags the page with,
  // and Collect has to hold the page back.
  const auto lease = cache->Borrow();
  const Value* heldByAReader = cache->Get(lease, "tagphp");
  cache->FlushAll();

  EXPECT_FALSE(Holds(*cache, "tagphp"));
  EXPECT_FALSE(Holds(*cache, "articlego"));
  ASSERT_TRUE(heldByAReader);
  EXPECT_EQ(TitleOf(*heldByAReader), "tag");

  cache->Set("tagphp", PageData("rebuilt"));
  EXPECT_EQ(TitleAt(*cache, "tagphp"), "rebuilt");
}

// A page under a watch that says when its data is freed.
struct Watched {
  Value page;
  // Does not own the map, so it expires once the last value sharing the map is freed.
  std::weak_ptr<const Map> freed;
};

// The caller must move page into the cache: a copy left behind would share the map and keep freed
// from expiring.
Watched WatchedPage(std::string title) {
  auto map = std::make_shared<const Map>(Map{{"title", Value(std::move(title))}});
  std::weak_ptr<const Map> watch = map;
  return Watched{Value(std::move(map)), std::move(watch)};
}

// What a lease holds stays until it ends, however the page left the cache,
// and is freed by the first store or flush after; leases of one thread that
// overlap (requests interleaved on a network thread) each hold only what
// was there when they began.
TEST(Cache, ADroppedPageLivesUntilTheLeasesThatCouldReadItEnd) {
  struct Case {
    std::string name;
    std::function<void(interfaces::ICache&)> drop;
  };
  // EstimateBytes covers the value alone; the 600 bytes on top pay for the entry overhead Set adds
  // to each page.
  const std::size_t budget = 2 * EstimateBytes(PageData("articlephp")) + 600;  // room for about two
  const Case cases[] = {
      {"flushed", [](interfaces::ICache& cache) { cache.FlushAll(); }},
      {"replaced", [](interfaces::ICache& cache) { cache.Set("tagphp", PageData("newer")); }},
      {"evicted",
       [](interfaces::ICache& cache) {
         // The read before the drop marked tagphp as used, so filling the cache once is not
         // enough. With room for two, taggo finds the mark, clears it, sends tagphp to the back
         // and evicts tagcpp; tagjs then finds tagphp in front, unmarked, and evicts it.
         for (const char* key : {"tagcpp", "taggo", "tagjs", "tagsql"}) cache.Set(key, PageData(key));
       }},
  };
  for (const Case& c : cases) {
    const auto cache = Init(budget);
    auto watched = WatchedPage("tag");
    cache->Set("tagphp", std::move(watched.page));

    // Optional, so that this lease can end in the middle of the test while second lives on.
    std::optional<interfaces::ICache::Lease> first(cache->Borrow());
    const Value* held = cache->Get(*first, "tagphp");
    ASSERT_TRUE(held) << c.name;
    c.drop(*cache);
    ASSERT_NE(TitleAt(*cache, "tagphp"), "tag") << c.name;

    auto later = WatchedPage("later");
    cache->Set("articlephp", std::move(later.page));
    const auto second = cache->Borrow();  // began after the drop: the first page is out of its reach
    const Value* heldLater = cache->Get(second, "articlephp");
    ASSERT_TRUE(heldLater) << c.name;

    EXPECT_FALSE(watched.freed.expired()) << c.name;
    EXPECT_EQ(TitleOf(*held), "tag") << c.name;
    first.reset();
    // Ending a lease frees nothing by itself; the next flush or store collects. In the flushed
    // case first began in epoch 0, the earlier flush tagged the old table 0 and the page 1, and
    // second began in epoch 2. This flush tags the table 2 and articlephp 3; the oldest lease is
    // now at 2, so tags 0 and 1 are freed while 2 and 3 wait.
    cache->FlushAll();
    EXPECT_TRUE(watched.freed.expired()) << c.name;
    EXPECT_FALSE(later.freed.expired()) << c.name;
    EXPECT_EQ(TitleOf(*heldLater), "later") << c.name;
  }
}

// Many leases at once, more than one thread's worth of slots, all end and
// then nothing is held back.
TEST(Cache, LeasesBeyondAnyFixedNumberAllHoldAndAllEnd) {
  const auto cache = Init(kRoomy);
  auto watched = WatchedPage("tag");
  cache->Set("tagphp", std::move(watched.page));
  std::vector<interfaces::ICache::Lease> leases;
  // A block has 64 slots, so 300 live leases fill four blocks and take 44 slots of a fifth.
  for (int i = 0; i < 300; ++i) {
    leases.push_back(cache->Borrow());
    ASSERT_TRUE(cache->Get(leases.back(), "tagphp"));
  }
  cache->FlushAll();
  EXPECT_FALSE(watched.freed.expired());
  leases.clear();
  cache->FlushAll();
  EXPECT_TRUE(watched.freed.expired());
  // The counts sit in the slots and are not reset when a lease leaves, so they still add up after
  // the leases have ended.
  EXPECT_EQ(cache->Snapshot().hits, 300U);
}

TEST(Cache, FlushListenerHearsEveryFlush) {
  const auto cache = Init(kRoomy);
  int flushes = 0;
  // The listener runs inside FlushAll on the calling thread, so a plain int is enough here.
  cache->OnFlush([&] { ++flushes; });
  cache->Set("tagphp", PageData("tag"));
  EXPECT_EQ(flushes, 0);
  cache->FlushAll();
  cache->FlushAll();
  EXPECT_EQ(flushes, 2);
}

// Readers, writers and flushes at once, with room for every page and with
// room for about two, so that stores evict while readers mark pages used.
// Each reader reads its page again only after the flusher has emptied the
// cache since it found it: run under ThreadSanitizer and AddressSanitizer
// this shows that readers and the writer order their accesses and that no
// page is freed while a lease could still read it.
class Concurrent : public testing::TestWithParam<std::size_t> {};

TEST_P(Concurrent, GetSetAndFlush) {
  const auto cache = Init(GetParam());
  const std::vector<std::string> keys{"all-preview-articles", "tagphp", "tagcpp", "articlephp", "articlego"};
  constexpr int kRounds = 2000;
  constexpr int kFlushes = kRounds / 10;
  std::atomic<int> flushed = 0;

  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& key = keys[static_cast<std::size_t>(i + t) % keys.size()];
        cache->Set(key, PageData(key));
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // A step of 3 over five keys still visits them all, in an order unlike the writers': 0, 3,
        // 1, 4, 2 for the first reader.
        const std::string& key = keys[static_cast<std::size_t>(i * 3 + t) % keys.size()];
        const auto lease = cache->Borrow();
        const Value* page = cache->Get(lease, key);
        if (page == nullptr) continue;
        EXPECT_EQ(TitleOf(*page), key);
        if (i % 100 != 0) continue;
        // Waits, with the lease still open, for a flush after this point. Once all 200 flushes are
        // done no other will come, and without the check of seen against kFlushes the loop would
        // spin forever.
        const int seen = flushed.load();
        while (flushed.load() == seen && seen < kFlushes) std::this_thread::yield();
        EXPECT_EQ(TitleOf(*page), key);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kFlushes; ++i) {
      cache->FlushAll();
      flushed.fetch_add(1);
    }
  });
  // Destroying the jthreads joins them, so the checks below run after the last store, read and
  // flush.
  threads.clear();

  cache->Set("tagphp", PageData("tagphp"));
  EXPECT_EQ(TitleAt(*cache, "tagphp"), "tagphp");
  const auto stats = cache->Snapshot();
  EXPECT_EQ(stats.flushes, std::uint64_t{kFlushes});
  // Get counts, the lookup inside Set does not: four readers of 2000 rounds and the one TitleAt
  // above make 8001. The sum is exact because a slot's counters have one lease writing them at a
  // time.
  EXPECT_EQ(stats.hits + stats.misses, std::uint64_t{4 * kRounds + 1});
}

INSTANTIATE_TEST_SUITE_P(Cache, Concurrent, testing::Values(kRoomy, 2 * EstimateBytes(PageData("articlephp")) + 600));

struct BudgetSettingCase {
  std::string text;
  std::optional<std::size_t> bytes;  // nothing when the setting is refused
};

class BudgetSetting : public testing::TestWithParam<BudgetSettingCase> {};

TEST_P(BudgetSetting, ReadsWholeMebibytesOrNamesTheKey) {
  const auto bytes = BudgetBytes(GetParam().text);
  if (GetParam().bytes) {
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(*bytes, *GetParam().bytes);
  } else {
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().Text(),
              "cache: CACHE_MAX_MB must be a whole number of MiB from 1 to 1048576, not \"" + GetParam().text + "\"");
  }
}

// from_chars skips no blanks and takes no plus sign, nor a minus for an unsigned type, so those
// texts fail at the first character. "12MB" parses as 12 but stops before the end, 1048577 is one
// past the limit, and the longest number overflows.
INSTANTIATE_TEST_SUITE_P(Cache, BudgetSetting,
                         testing::Values(BudgetSettingCase{"", std::size_t{256} << 20},
                                         BudgetSettingCase{"1", std::size_t{1} << 20},
                                         BudgetSettingCase{"64", std::size_t{64} << 20},
                                         BudgetSettingCase{"1048576", std::size_t{1} << 40},
                                         BudgetSettingCase{"0", std::nullopt}, BudgetSettingCase{"-1", std::nullopt},
                                         BudgetSettingCase{"+5", std::nullopt}, BudgetSettingCase{"abc", std::nullopt},
                                         BudgetSettingCase{"12MB", std::nullopt}, BudgetSettingCase{" 5", std::nullopt},
                                         BudgetSettingCase{"1048577", std::nullopt},
                                         BudgetSettingCase{"99999999999999999999999", std::nullopt}));

// The budget tests: pages of a known size under a budget of three small
// ones, which the per-entry overheads cannot stretch to a fourth.
constexpr std::size_t kSmallPage = 100'000;
// 350,000 bytes: three small pages fit and a fourth does not, and a page of 200,000 fits beside
// one small page but not beside two.
constexpr std::size_t kBudget = 3 * kSmallPage + kSmallPage / 2;

struct BudgetCase {
  std::string name;
  // "+k" stores a small page under k, "*k" one of two small
  // pages, "!k" one larger than the whole budget; "?k" reads k; "~" flushes.
  std::string steps;
  std::set<std::string> kept;
};

class Budget : public testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, KeepsTheRecentlyUsedPagesWithinTheBudget) {
  const auto cache = Init(kBudget);
  const std::set<std::string> everyKey{"a", "b", "c", "d", "e", "f"};
  std::istringstream steps(GetParam().steps);
  for (std::string step; steps >> step;) {
    const std::string key = step.substr(1);
    switch (step.front()) {
      case '+': cache->Set(key, PageData(std::string(kSmallPage, 's'))); break;
      case '*': cache->Set(key, PageData(std::string(2 * kSmallPage, 'm'))); break;
      // The text alone is as long as the budget, so the overheads push the page past it.
      case '!': cache->Set(key, PageData(std::string(kBudget, 'l'))); break;
      case '?': Holds(*cache, key); break;
      case '~': cache->FlushAll(); break;
      default: FAIL() << "unknown step " << step;
    }
  }
  std::set<std::string> kept;
  // These reads set marks too, but nothing is stored afterwards, so they cannot change what is
  // kept.
  for (const auto& key : everyKey) {
    if (Holds(*cache, key)) kept.insert(key);
  }
  EXPECT_EQ(kept, GetParam().kept);
}

// Eviction follows the marks, not the exact order of reads. In TheLeastRecentlyReadGoes a and b
// are marked, so the hand clears both, moves them behind c and evicts c. In
// ABigPageTakesTheRoomOfSeveral evicting a leaves about 200,000 bytes, still too many beside
// another 200,000, so b goes as well and c stays.
INSTANTIATE_TEST_SUITE_P(
    Cache, Budget,
    testing::Values(BudgetCase{"FillsUpToTheBudget", "+a +b +c", {"a", "b", "c"}},
                    BudgetCase{"TheOldestMakesRoom", "+a +b +c +d", {"b", "c", "d"}},
                    BudgetCase{"APageReadIsKeptOverOneNotRead", "+a +b +c ?a +d", {"a", "c", "d"}},
                    BudgetCase{"TheLeastRecentlyReadGoes", "+a +b +c ?b ?a +d", {"a", "b", "d"}},
                    BudgetCase{"AReplacedPageCountsOnce", "+a +b +c +a +a +a", {"a", "b", "c"}},
                    BudgetCase{"ABigPageTakesTheRoomOfSeveral", "+a +b +c *d", {"c", "d"}},
                    BudgetCase{"APageOverTheBudgetIsNotKept", "+a +b !c", {"a", "b"}},
                    BudgetCase{"APageOverTheBudgetDropsTheOldValue", "+a +b !a", {"b"}},
                    BudgetCase{"AFlushFreesTheWholeBudget", "+a +b +c ~ +d +e +f", {"d", "e", "f"}},
                    BudgetCase{"ManyRoundsStayWithinTheBudget", "+a +b +c +d +e +f +a +b +c ?b +d", {"b", "c", "d"}}),
    [](const auto& info) { return info.param.name; });

struct Note {
  std::int64_t ID = 0;
  std::string Title;
  std::string Text;
  List Tags;
};

}  // namespace
}  // namespace services::cache

// A specialization has to be declared in a namespace enclosing its template, so services::cache is
// closed before this and opened again after it.
template <>
struct platform::record::Describe<services::cache::Note> {
  using Note = services::cache::Note;
  static constexpr std::string_view name = "Note";
  static constexpr auto fields = std::tuple{Field{"ID", &Note::ID}, Field{"Title", &Note::Title},
                                            Field{"Text", &Note::Text}, Field{"Tags", &Note::Tags}};
};

namespace services::cache {
namespace {

using platform::view::FromRecord;

struct EstimateCase {
  std::string name;
  Value value;
  // Two bounds, so that both data left out and data counted twice fail; the gap between them
  // leaves room for the overhead constants.
  std::size_t atLeast;
  std::size_t atMost;
};

class Estimate : public testing::TestWithParam<EstimateCase> {};

TEST_P(Estimate, CountsTheHeldBytes) {
  const std::size_t bytes = EstimateBytes(GetParam().value);
  EXPECT_GE(bytes, GetParam().atLeast);
  EXPECT_LE(bytes, GetParam().atMost);
}

// "x" fits inside the string object, so such a list costs its slots and no text blocks.
List ShortTexts(std::size_t count) { return List(count, Value("x")); }

Map LongTexts(std::size_t count, std::size_t length) {
  Map map;
  for (std::size_t i = 0; i < count; ++i) map.emplace("key" + std::to_string(i), std::string(length, 't'));
  return map;
}

// Lives at namespace scope because the borrowed case below points into it without owning it.
const Value kBigList = ShortTexts(1000);

// The long text, for instance, comes to 2,000,000 characters, a terminator and 16 bytes of
// overhead: 2,000,017, inside its bounds. The borrowed list has no owner, so it counts as 0
// however long it is.
INSTANTIATE_TEST_SUITE_P(
    Cache, Estimate,
    testing::Values(
        EstimateCase{"NothingForAScalar", Value(std::int64_t{42}), 0, 0},
        EstimateCase{"NothingForAShortText", Value("abc"), 0, 0},
        EstimateCase{"ALongTextItsLength", Value(std::string(2'000'000, 'a')), 2'000'000, 2'000'100},
        EstimateCase{"TrustedMarkupItsLength", Value(platform::view::Trusted{std::string(5000, 'h')}), 5000, 5100},
        EstimateCase{"AListItsSlots", kBigList, 1000 * sizeof(Value), 1000 * sizeof(Value) + 200},
        EstimateCase{"AMapItsNodesAndTexts", Value(LongTexts(100, 1000)), 100 * (1000 + sizeof(Value)),
                     100 * (1000 + 200 + sizeof(Map::value_type))},
        EstimateCase{"ARecordItsObjectAndTexts",
                     FromRecord(Note{7, std::string(300, 'T'), std::string(1'000'000, 'x'), ShortTexts(10)}),
                     sizeof(Note) + 1'000'300 + 10 * sizeof(Value), sizeof(Note) + 1'000'300 + 1000},
        EstimateCase{"NothingForBorrowedData", Value::BorrowedList(*kBigList.AsList()), 0, 0}),
    [](const auto& info) { return info.param.name; });

// The figure the budget relies on, checked against the allocator: page data
// of many small and a few large texts, as a list of articles is.
TEST(Estimate, MatchesWhatTheAllocatorHandsOut) {
  const auto before = mallinfo2().uordblks;
  // The page is built in a lambda so that its temporaries are gone before the second reading and
  // the difference is what the page itself keeps.
  auto page = std::make_unique<Value>([] {
    List articles;
    for (int i = 0; i < 200; ++i) {
      // The bodies run from 0 to 9,950 bytes, 995,000 in all. In UTF-8 the Cyrillic titles take
      // two bytes a letter, over 40 bytes each, so they need heap blocks of their own.
      articles.push_back(FromRecord(Note{i, "Заголовок статьи номер " + std::to_string(i),
                                         std::string(static_cast<std::size_t>(i) * 50, 'p'), ShortTexts(3)}));
    }
    return Value(Map{{"headTitle", "Список статей"}, {"articles", Value(std::move(articles))}});
  }());
  const auto held = mallinfo2().uordblks - before;
  if (held == 0) GTEST_SKIP() << "the allocator in use keeps no statistics";

  const auto estimate = EstimateBytes(*page);
  // The overheads are averages, so a fifth either way is accepted: for 1,000,000 bytes held, an
  // estimate between 800,000 and 1,200,000.
  EXPECT_GT(estimate, held * 8 / 10);
  EXPECT_LT(estimate, held * 12 / 10);
}

}  // namespace
}  // namespace services::cache
