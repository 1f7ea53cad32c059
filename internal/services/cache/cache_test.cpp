#include "internal/services/cache/cache.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace services::cache {
namespace {

using platform::view::Map;
using platform::view::Value;

Value PageData(std::string title) { return Value(Map{{"title", Value(std::move(title))}}); }

std::string TitleOf(const Value& page) { return std::string(*page.AsMap()->at("title").AsText()); }

TEST(Cache, NewCacheHasNothing) {
  const auto cache = Init();
  EXPECT_FALSE(cache->Get("all-preview-articles"));
  EXPECT_FALSE(cache->Get(""));
}

TEST(Cache, GetReturnsTheVeryValueStored) {
  const auto cache = Init();
  const Value stored = PageData("main");
  cache->Set("all-preview-articles", stored);

  const auto got = cache->Get("all-preview-articles");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AsMap(), stored.AsMap());  // the same shared map, not a copy
}

TEST(Cache, SecondSetReplacesTheFirst) {
  const auto cache = Init();
  cache->Set("tagphp", PageData("first"));
  cache->Set("tagphp", PageData("second"));
  EXPECT_EQ(TitleOf(*cache->Get("tagphp")), "second");
}

TEST(Cache, KeysAreExactByteStrings) {
  const auto cache = Init();
  cache->Set("tagphp", PageData("tag"));
  cache->Set("articlephp", PageData("article"));
  EXPECT_EQ(TitleOf(*cache->Get("tagphp")), "tag");
  EXPECT_EQ(TitleOf(*cache->Get("articlephp")), "article");
  EXPECT_FALSE(cache->Get("tagPHP"));
  EXPECT_FALSE(cache->Get("tagphp "));
  EXPECT_FALSE(cache->Get("tag"));
}

TEST(Cache, FlushAllEmptiesAndLeavesReadersTheirValues) {
  const auto cache = Init();
  cache->FlushAll();  // harmless on an empty cache
  EXPECT_FALSE(cache->Get("tagphp"));

  cache->Set("tagphp", PageData("tag"));
  cache->Set("articlego", PageData("article"));
  const auto heldByAReader = cache->Get("tagphp");
  cache->FlushAll();

  EXPECT_FALSE(cache->Get("tagphp"));
  EXPECT_FALSE(cache->Get("articlego"));
  ASSERT_TRUE(heldByAReader);
  EXPECT_EQ(TitleOf(*heldByAReader), "tag");

  cache->Set("tagphp", PageData("rebuilt"));
  EXPECT_EQ(TitleOf(*cache->Get("tagphp")), "rebuilt");
}

TEST(Cache, FlushListenerHearsEveryFlush) {
  const auto cache = Init();
  int flushes = 0;
  cache->OnFlush([&] { ++flushes; });
  cache->Set("tagphp", PageData("tag"));
  EXPECT_EQ(flushes, 0);
  cache->FlushAll();
  cache->FlushAll();
  EXPECT_EQ(flushes, 2);
}

// Readers, writers and flushes at once; run under ThreadSanitizer this shows
// that every access to the map goes through the lock.
TEST(Cache, ConcurrentGetSetAndFlush) {
  const auto cache = Init();
  const std::vector<std::string> keys{"all-preview-articles", "tagphp", "tagcpp", "articlephp", "articlego"};
  constexpr int kRounds = 2000;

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
        const std::string& key = keys[static_cast<std::size_t>(i * 3 + t) % keys.size()];
        if (const auto page = cache->Get(key)) {
          EXPECT_EQ(TitleOf(*page), key);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; ++i) cache->FlushAll();
  });
  threads.clear();

  cache->Set("tagphp", PageData("tagphp"));
  EXPECT_EQ(TitleOf(*cache->Get("tagphp")), "tagphp");
}

}  // namespace
}  // namespace services::cache
