/*
 * Runs Init's watcher thread against a scripted generation repository and counts how often it
 * empties the cache. Init takes the first scripted read on the test's own thread; the watcher
 * takes the later ones, one per interval. A test then waits until a read finds the script empty:
 * since the watcher acts on one read before it asks for the next, the flush count is final by
 * then. Reads past the end of the script fail, which leaves that count alone. Announce gets a
 * second repository in place of the saving transaction's, so the two roles can be told apart.
 */
#include "internal/services/cache_sync/cache_sync.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/services/env/fake.hpp"
#include "platform/context/run_sync.hpp"

namespace services::cache_sync {
namespace {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Task;

// Its text reaches nothing but the watcher's log line, so the tests do not depend on the wording.
const Error kDatabaseAway("Lost connection to server during query");

// Hands out one scripted read after another (nullopt: a failed read; so is
// every read while the script is out) and reports when the script has run
// out, which is when every scripted read has been acted on. Increment gives
// the count of increments.
class ScriptedGenerations final : public interfaces::ICacheGenerationRepository {
 public:
  ScriptedGenerations(bool exists, std::deque<std::optional<std::int64_t>> reads)
      : exists(exists), reads(std::move(reads)) {}

  Task<Result<bool>> Exists(const Context&) override { co_return exists; }

  // Runs on the test's thread during Init and on the watcher's afterwards, so the script is taken
  // under the mutex. The lock ends with its block, before the coroutine returns.
  Task<Result<std::int64_t>> Get(const Context&) override {
    std::optional<std::int64_t> next;
    {
      std::lock_guard lock(mutex);
      if (reads.empty()) {
        // Set by the read after the last scripted one, not by the last itself: taking a value does
        // not yet mean the watcher has compared it and flushed.
        exhausted = true;
        changed.notify_all();
      } else {
        next = reads.front();
        reads.pop_front();
      }
    }
    // A scripted nullopt and an empty script both leave next unset and end in the same failure.
    if (next) co_return *next;
    co_return platform::Fail(kDatabaseAway);
  }

  // The first call gives 1, which is the generation the save tests expect Announce to record.
  Task<Result<std::int64_t>> Increment(const Context&) override { co_return ++increments; }

  // More reads after the script ran out.
  void Play(std::deque<std::optional<std::int64_t>> more) {
    // The watcher may be inside Get at this moment. Adding the reads and clearing exhausted under
    // one lock keeps a later wait from returning on the earlier script's end.
    std::lock_guard lock(mutex);
    reads.insert(reads.end(), more.begin(), more.end());
    exhausted = false;
  }

  bool WaitUntilExhausted() {
    std::unique_lock lock(mutex);
    // The limit turns a watcher that has stopped reading into a failed assertion instead of a test
    // that hangs.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return exhausted; });
  }

  std::atomic<int> increments = 0;

 private:
  const bool exists;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<std::int64_t>> reads;
  bool exhausted = false;
};

// The repositories of one save; only the generation is ever asked for.
class SaveRepositories final : public interfaces::IRepositories {
 public:
  MOCK_METHOD(interfaces::IArticleRepository&, GetArticleRepository, (), (override));
  MOCK_METHOD(interfaces::ITagRepository&, GetTagRepository, (), (override));
  MOCK_METHOD(interfaces::IArticleTagRepository&, GetArticleTagRepository, (), (override));
  // gmock has no built-in default for a returned reference, so a test that expects this call must
  // supply one with ReturnRef.
  MOCK_METHOD(interfaces::ICacheGenerationRepository&, GetCacheGenerationRepository, (), (override));
};

// Stores nothing, so a lookup finds nothing; FlushAll is the one call that leaves a trace.
class CountingCache final : public interfaces::ICache {
 public:
  void FlushAll() override { ++flushes; }
  void OnFlush(std::function<void()>) override {}
  Lease Borrow() const override { return Lease(*this, nullptr); }
  const platform::view::Value* Get(const Lease&, std::string_view) const override { return nullptr; }
  void Set(std::string, platform::view::Value) override {}
  Stats Snapshot() const override { return {}; }
  // Atomic because the watcher thread raises it while the test's thread reads it.
  std::atomic<int> flushes = 0;

 private:
  void Release(void*) const noexcept override {}
};

TEST(ParseInterval, AcceptsWholeMillisecondsInRangeAndDefaultsToOneSecond) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // Both limits are tried with the number just outside them. The texts \"1s\" and \"1e3\" stop the
  // parser before their end, \" 100\" fails because from_chars skips no spaces, and the twenty
  // nines overflow 64 bits.
  const Case cases[] = {
      {"", 1000},
      {"10", 10},
      {"1000", 1000},
      {"3600000", 3600000},
      {"9", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"3600001", std::nullopt},
      {"1s", std::nullopt},
      {" 100", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    auto interval = ParseInterval(c.text);
    if (c.ms) {
      ASSERT_TRUE(interval) << c.text << ": " << interval.error().Text();
      EXPECT_EQ(interval->count(), *c.ms) << c.text;
    } else {
      ASSERT_FALSE(interval) << c.text;
      EXPECT_EQ(interval.error().Text(),
                "cache sync: CACHE_SYNC_INTERVAL_MS must be a number of milliseconds from 10 to 3600000, not \"" +
                    c.text + "\"");
    }
  }
}

TEST(Watcher, FlushesOnceForEveryChangeItReadsAndNeverLosesOne) {
  struct Case {
    std::string name;
    std::deque<std::optional<std::int64_t>> reads;  // the first one is read at start-up
    int flushes;
  };
  const std::optional<std::int64_t> away;
  // In \"two changes\" the start is 5, so 6 flushes, the second 6 does not and 7 does: 2. With an
  // unknown start the first 5 flushes and the second matches it. Going from 5 to 3 counts because
  // the watcher compares for difference, not for growth.
  const Case cases[] = {
      {"unchanged", {5, 5, 5}, 0},
      {"two changes", {5, 6, 6, 7}, 2},
      {"a change seen after failed reads", {5, away, away, 6}, 1},
      {"failed reads and no change", {5, away, 5}, 0},
      {"unknown at start-up", {away, 5, 5}, 1},
      {"a number that went down", {5, 3}, 1},
  };
  for (const Case& c : cases) {
    services::env::FakeEnv env;
    env.cacheSyncInterval = "10";
    ScriptedGenerations generations(true, c.reads);
    CountingCache cache;
    // Declared after the repository and the cache, so it is destroyed first and its thread is
    // joined while both still exist.
    auto sync = Init(env, generations, cache);
    ASSERT_TRUE(sync) << c.name << ": " << sync.error().Text();
    ASSERT_TRUE(generations.WaitUntilExhausted()) << c.name;
    EXPECT_EQ(cache.flushes, c.flushes) << c.name;
  }
}

// The instance that saved empties its cache after the commit, so its
// watcher must not empty it again for the same generation; it still does for
// any other.
TEST(Watcher, LeavesTheGenerationItsOwnSaveRaisedToTheSave) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> atStartUp;
    std::deque<std::optional<std::int64_t>> readsAfterTheSave;  // which raised 0 to 1
    int flushes;
  };
  const std::optional<std::int64_t> away;
  const Case cases[] = {
      {"its own", 0, {1, 1}, 0},
      {"its own after failed reads", 0, {away, 1}, 0},
      {"its own, unknown at start-up", away, {1}, 0},
      {"another instance's after its own", 0, {1, 2}, 1},
      {"another instance's seen at once with its own", 0, {2}, 1},
  };
  for (const Case& c : cases) {
    services::env::FakeEnv env;
    env.cacheSyncInterval = "10";
    // Holds the start-up read alone, so until Play the watcher gets failures and cannot see the
    // new generation too early.
    ScriptedGenerations generations(true, {c.atStartUp});
    CountingCache cache;
    auto sync = Init(env, generations, cache);
    ASSERT_TRUE(sync) << c.name << ": " << sync.error().Text();
    ScriptedGenerations inTheSave(true, {});
    SaveRepositories save;
    EXPECT_CALL(save, GetCacheGenerationRepository()).WillOnce(testing::ReturnRef(inTheSave));
    // Must finish before Play: the watcher leaves generation 1 alone because Announce has already
    // recorded it as this instance's own. A false Error means success.
    ASSERT_FALSE(platform::RunSync((*sync)->Announce(Context{}, save))) << c.name;
    generations.Play(c.readsAfterTheSave);
    ASSERT_TRUE(generations.WaitUntilExhausted()) << c.name;
    EXPECT_EQ(cache.flushes, c.flushes) << c.name;
  }
}

TEST(Announce, IncrementsTheSavesGenerationOnlyWhenTheTableExists) {
  for (const bool exists : {true, false}) {
    services::env::FakeEnv env;
    ScriptedGenerations watched(exists, {1});
    ScriptedGenerations inTheSave(exists, {});
    SaveRepositories save;
    // Without the table Announce must succeed without even asking the save for its repository.
    EXPECT_CALL(save, GetCacheGenerationRepository())
        .Times(exists ? 1 : 0)
        .WillRepeatedly(testing::ReturnRef(inTheSave));
    CountingCache cache;
    auto sync = Init(env, watched, cache);
    ASSERT_TRUE(sync) << sync.error().Text();
    EXPECT_FALSE(platform::RunSync((*sync)->Announce(Context{}, save)));
    EXPECT_EQ(inTheSave.increments, exists ? 1 : 0);
    // The increment has to go through the save's repository, so that it commits with the save; the
    // watcher's repository is for reading.
    EXPECT_EQ(watched.increments, 0);
  }
}

// The interval is parsed before the repository is asked anything, so the error ends Init without a
// thread being started.
TEST(Init, ABadIntervalStopsStartUp) {
  services::env::FakeEnv env;
  env.cacheSyncInterval = "fast";
  ScriptedGenerations generations(true, {1});
  CountingCache cache;
  EXPECT_FALSE(Init(env, generations, cache));
}

}  // namespace
}  // namespace services::cache_sync
