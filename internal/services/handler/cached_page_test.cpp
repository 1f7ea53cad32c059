#include "internal/services/handler/cached_page.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/interfaces/mock_service_provider.hpp"
#include "internal/services/env/fake.hpp"
#include "platform/context/run_sync.hpp"
#include "platform/http/stage_test_support.hpp"

namespace services::handler {
namespace {

using ::testing::NiceMock;
using ::testing::ReturnRef;

// Keeps what is stored and counts what was asked.
class FakeCache final : public interfaces::ICache {
 public:
  Stats Snapshot() const override { return {}; }
  void FlushAll() override { entries.clear(); }
  void OnFlush(std::function<void()>) override {}
  Lease Borrow() const override { return Lease(*this, nullptr); }
  const view::Value* Get(const Lease&, std::string_view key) const override {
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
  }
  void Set(std::string key, view::Value value) override {
    stored.push_back(key);
    entries.insert_or_assign(std::move(key), std::move(value));
  }

  std::map<std::string, view::Value, std::less<>> entries;
  std::vector<std::string> stored;  // the keys of every Set, in order

 private:
  void Release(void*) const noexcept override {}
};

// A builder is a plain function, so what it does and what it saw live here.
struct Builds {
  int count = 0;
  platform::Error failure;  // empty: the build succeeds
  std::vector<std::string> params;
} builds;

platform::Task<platform::Result<BuiltPage>> Build(const interfaces::IServiceProvider&, platform::http::Ctx&,
                                                  const PageQuery& query) {
  ++builds.count;
  builds.params.push_back(query.param);
  if (builds.failure) co_return platform::Fail(builds.failure);
  co_return BuiltPage{.storedParam = "Go", .data = {{std::string(kDocumentKey), "the page of Go"}}};
}

class ServeCachedPageTest : public ::testing::Test {
 protected:
  ServeCachedPageTest() {
    builds = {};
    ON_CALL(sp_, GetCacheService()).WillByDefault(ReturnRef(cache_));
    ON_CALL(sp_, GetEnvService()).WillByDefault(ReturnRef(env_));
  }

  // Serves the tag page param as text, and the error that came back.
  platform::Error Serve(std::string param, platform::http::Ctx& ctx) {
    return platform::RunSync(ServeCachedPage(sp_, ctx, "tag:", PageQuery{.param = std::move(param), .page = 1},
                                             PageAnswer{.view = "", .contentType = "text/plain"}, Build));
  }

  NiceMock<interfaces::MockServiceProvider> sp_;
  FakeCache cache_;
  services::env::FakeEnv env_;
};

TEST_F(ServeCachedPageTest, AFailedBuildStoresNothingSoTheNextRequestBuildsAgain) {
  builds.failure = platform::Error("database gone");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto ctx = platform::http::testing::MakeCtx("GET", "/tag/go");
    EXPECT_EQ(Serve("go", ctx).Text(), "database gone");
    EXPECT_EQ(builds.count, attempt);
    EXPECT_TRUE(cache_.stored.empty());
  }

  builds.failure = {};
  auto built = platform::http::testing::MakeCtx("GET", "/tag/go");
  EXPECT_FALSE(Serve("go", built));
  EXPECT_EQ(platform::http::testing::BodyText(built), "the page of Go");
  EXPECT_EQ(cache_.stored, std::vector<std::string>{"tag:go"});

  // Every spelling the database takes for the stored one is a hit from now on.
  auto hit = platform::http::testing::MakeCtx("GET", "/tag/GO");
  EXPECT_FALSE(Serve("GO", hit));
  EXPECT_EQ(platform::http::testing::BodyText(hit), "the page of Go");
  EXPECT_EQ(builds.count, 3);
  EXPECT_EQ(builds.params, (std::vector<std::string>{"go", "go", "go"}));
  EXPECT_EQ(cache_.stored.size(), 1u);
}

}  // namespace
}  // namespace services::handler
