/*
 * Tests the search through Init, with repositories held in memory and the real cache service. A
 * test publishes articles, builds the search, and then flushes the cache to have the index rebuilt
 * on the search's own thread, so results after a flush are polled for and not expected at once. In
 * each test the store, the tags and the cache are declared before the search, so that they are
 * destroyed after it and the rebuilding thread never reads a dead object.
 */
#include "internal/services/search/search.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/services/cache/cache.hpp"

namespace services::search {
namespace {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Task;

// What the repository methods outside the index build answer; a build that came to call one would
// fail with this text instead of going on with made-up data.
const Error kUnused("not used by the search");

// Articles in memory; the test changes them while rebuilds read them.
class Articles final : public interfaces::IArticleRepository {
 public:
  // Appends, and GetAll hands the articles out in that same order without sorting by date, so the
  // lists of URLs expected below follow the order of these calls.
  void Publish(std::int64_t id, std::string title, std::string text, bool active = true,
               std::string publishTime = "2024-06-01 10:00:00") {
    const std::lock_guard lock(mutex);
    models::Article article;
    article.ID = id;
    article.URL = "a" + std::to_string(id);
    article.Title = std::move(title);
    article.PublishTime = std::move(publishTime);
    article.Text = std::move(text);
    article.IsActive = active;
    articles.push_back(std::move(article));
  }
  void Fail(bool failing) { failing_ = failing; }

  int Reads() const { return reads; }

  Task<Result<std::vector<models::Article>>> GetAll(const Context&) override {
    // Counted before the failure is decided, so that a test can also see a rebuild that fails.
    ++reads;
    if (failing_) co_return platform::Fail(Error("database gone"));
    const std::lock_guard lock(mutex);
    // Copies the member while the lock is held; the build then walks its own list while Publish
    // appends to this one.
    co_return articles;
  }
  Task<Result<std::int64_t>> Add(const Context&, models::Article) override { co_return platform::Fail(kUnused); }
  Task<Error> Delete(const Context&, std::int64_t) override { co_return kUnused; }
  Task<Result<std::vector<models::ArticlePreview>>> GetAllPreview(const Context&) override {
    co_return platform::Fail(kUnused);
  }
  Task<Result<models::Article>> GetByID(const Context&, std::int64_t) override { co_return platform::Fail(kUnused); }
  Task<Result<models::Article>> GetByURL(const Context&, std::string) override { co_return platform::Fail(kUnused); }
  Task<Result<std::vector<models::ArticlePreview>>> GetPreviewByTagID(const Context&, std::int64_t) override {
    co_return platform::Fail(kUnused);
  }
  Task<Error> Update(const Context&, models::Article) override { co_return kUnused; }

 private:
  std::mutex mutex;
  std::vector<models::Article> articles;
  // The test thread sets this and the rebuilding thread reads it without the mutex, so it has to
  // be atomic, as does the counter below.
  std::atomic<bool> failing_ = false;
  std::atomic<int> reads = 0;
};

class Tags final : public interfaces::ITagRepository {
 public:
  void Link(std::int64_t articleID, std::string name) {
    const std::lock_guard lock(mutex);
    // All tags share one ID and URL, because the tests compare names only.
    tags[articleID].push_back(models::Tag{.ID = 1, .Tag = std::move(name), .URL = "t"});
  }

  Task<Result<std::vector<models::Tag>>> GetByArticleID(const Context&, std::int64_t id) override {
    const std::lock_guard lock(mutex);
    // For an article without tags this inserts and returns an empty list, so such an article is
    // indexed and no error arises. The lookup can therefore write to the map and needs the lock as
    // much as Link does.
    co_return tags[id];
  }
  Task<Error> Add(const Context&, models::Tag) override { co_return kUnused; }
  Task<Error> Delete(const Context&, std::int64_t) override { co_return kUnused; }
  Task<Result<std::vector<models::Tag>>> GetAll(const Context&) override { co_return platform::Fail(kUnused); }
  Task<Result<std::vector<models::Tag>>> GetAllUsed(const Context&) override { co_return platform::Fail(kUnused); }
  Task<Result<models::Tag>> GetByID(const Context&, std::int64_t) override { co_return platform::Fail(kUnused); }
  Task<Result<models::Tag>> GetByURL(const Context&, std::string) override { co_return platform::Fail(kUnused); }
  Task<Result<bool>> IsUsed(const Context&, std::int64_t) override { co_return platform::Fail(kUnused); }
  Task<Error> Update(const Context&, models::Tag) override { co_return kUnused; }
  Task<Result<std::vector<models::ArticleTagLink>>> GetLinksOfPublished(const Context&) override {
    co_return platform::Fail(kUnused);
  }
  Task<Result<std::vector<models::ArticleTagLink>>> GetAllLinks(const Context&) override {
    co_return platform::Fail(kUnused);
  }

 private:
  std::mutex mutex;
  std::map<std::int64_t, std::vector<models::Tag>> tags;
};

std::vector<std::string> FoundURLs(const interfaces::ISearch& search, std::string_view query) {
  std::vector<std::string> urls;
  // The limit of 50 lies above the 40 articles of the largest test; a lower one would cut the list
  // that Eventually compares.
  for (const auto& hit : search.Find(query, 0, 50).hits) urls.push_back(hit.URL);
  return urls;
}

// Waits, a bounded number of times, until the query finds what it should.
bool Eventually(const interfaces::ISearch& search, std::string_view query, const std::vector<std::string>& urls) {
  // 2000 tries with 5 ms between them give a rebuild at least 10 seconds. The lists must be equal
  // in order too, not just in content.
  for (int i = 0; i < 2000; ++i) {
    if (FoundURLs(search, query) == urls) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(Search, TheFirstBuildHoldsThePublishedArticlesWithTheirTags) {
  Articles store;
  Tags tags;
  store.Publish(1, "Горутины в Go", "<p>Про <b>каналы</b></p>");
  // Its title would match the first query below, so its absence there shows that inactive articles
  // are left out.
  store.Publish(2, "Черновик о горутинах", "текст", false);
  store.Publish(3, "Без слов", "<p>пусто</p>");
  store.Publish(4, "Горутины без даты", "текст", true, "0000-00-00 00:00:00");
  // Linked before Init, which finishes the first build before it returns; a later link would show
  // only after a flush.
  tags.Link(3, "Конкурентность");
  const auto cache = cache::Init(std::size_t{1} << 20);
  const auto search = Init(store, tags, *cache);
  ASSERT_TRUE(search) << search.error().Text();

  // The queries use other forms of the words than the articles do, so these matches do not rest on
  // equal spelling.
  EXPECT_EQ(FoundURLs(**search, "горутинами"), (std::vector<std::string>{"a1", "a4"}));
  EXPECT_EQ((*search)->Find("даты", 0, 1).hits.at(0).PublishTime, "");  // a date that does not parse shows none
  EXPECT_EQ(FoundURLs(**search, "каналов"), std::vector<std::string>{"a1"});
  EXPECT_EQ(FoundURLs(**search, "конкурентности"), std::vector<std::string>{"a3"});
  const auto hit = (*search)->Find("конкурентность", 0, 1);
  ASSERT_EQ(hit.hits.size(), 1u);
  EXPECT_EQ(hit.hits[0].PublishTime, "1 июня 2024");
  ASSERT_EQ(hit.hits[0].Tags.size(), 1u);
  EXPECT_EQ(hit.hits[0].Tags[0].Tag, "Конкурентность");
}

TEST(Search, AFailedFirstBuildIsTheError) {
  Articles store;
  Tags tags;
  store.Fail(true);
  const auto cache = cache::Init(std::size_t{1} << 20);
  const auto search = Init(store, tags, *cache);
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().Text(), "database gone");
}

TEST(Search, AFlushRebuildsAndAFailedRebuildKeepsTheIndexBefore) {
  Articles store;
  Tags tags;
  store.Publish(1, "Первая", "горутины");
  const auto cache = cache::Init(std::size_t{1} << 20);
  const auto search = Init(store, tags, *cache);
  ASSERT_TRUE(search);

  store.Publish(2, "Вторая", "горутины");
  // Can be checked at once, since only a flush asks for a rebuild.
  EXPECT_EQ(FoundURLs(**search, "горутины"), std::vector<std::string>{"a1"});  // no flush, no rebuild
  cache->FlushAll();
  EXPECT_TRUE(Eventually(**search, "горутины", {"a1", "a2"}));  // equal dates keep the database's order

  store.Fail(true);
  store.Publish(3, "Третья", "горутины");
  // Taken before the flush. If it were taken after, the rebuild might have read already, and the
  // loop would run through all its turns waiting for another read.
  const int readsBefore = store.Reads();
  cache->FlushAll();
  for (int i = 0; i < 2000 && store.Reads() == readsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(FoundURLs(**search, "горутины"), (std::vector<std::string>{"a1", "a2"}));
  store.Fail(false);
  // A failed rebuild is not tried again by itself, so the third article needs a new flush to
  // appear.
  cache->FlushAll();
  EXPECT_TRUE(Eventually(**search, "горутины", {"a1", "a2", "a3"}));
}

// Searches on several threads while flushes swap indexes under them; under
// ThreadSanitizer this shows that a search never reads an index being built.
TEST(Search, SearchesDuringRebuildsSeeOneWholeIndex) {
  Articles store;
  Tags tags;
  store.Publish(1, "Горутины", "горутины");
  const auto cache = cache::Init(std::size_t{1} << 20);
  const auto search = Init(store, tags, *cache);
  ASSERT_TRUE(search);

  std::atomic<bool> done = false;
  // Declared after done and the search, so the threads are joined before anything they refer to is
  // destroyed.
  std::vector<std::jthread> readers;
  readers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // The first index already holds one article, so even the first search must find one.
      std::size_t seen = 1;
      while (!done) {
        const auto found = (*search)->Find("горутины", 0, 100);
        // At most 40 articles against a limit of 100, so all matches fit in one answer and the two
        // counts must agree.
        EXPECT_EQ(found.total, found.hits.size());
        EXPECT_GE(found.total, seen);  // articles are only added, so no index is older than one seen
        seen = found.total;
      }
    });
  }
  for (std::int64_t id = 2; id <= 40; ++id) {
    store.Publish(id, "Горутины " + std::to_string(id), "горутины");
    // Flushes that come during a rebuild are merged, so there may be far fewer than 39 rebuilds.
    // The last flush follows the last Publish, which is why the final index holds all 40 articles.
    cache->FlushAll();
  }
  std::vector<std::string> all;
  for (std::int64_t id = 1; id <= 40; ++id) all.push_back("a" + std::to_string(id));
  // EXPECT and not ASSERT: returning here would leave done unset, and joining the readers would
  // never end.
  EXPECT_TRUE(Eventually(**search, "горутины", all));
  done = true;
}

}  // namespace
}  // namespace services::search
