/*
 * Gives each database test a newly made schema and repositories that share its one pool. SetUp
 * builds them before the test body runs, and the helpers drive each coroutine to its end with
 * RunSync, so that a test reads as plain sequential code. Exec and Count go straight to the pool,
 * while AddArticle and AddTag write through the repositories.
 */
#pragma once

// A scratch database with the blog's schema and the three repositories and
// the transactions over it, one per test, so that tests may run side by side.

#include <gtest/gtest.h>

#include "internal/repositories/repositories.hpp"
#include "platform/context/run_sync.hpp"
#include "platform/sql/testing.hpp"

namespace repositories {

using platform::RunSync;

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = platform::sql::testing::ServerFromEnv();
    // The skip returns from SetUp with the members below still null; gtest then leaves out the
    // test body, so nothing uses them.
    if (!server) GTEST_SKIP() << "VELNORIK_TEST_DB_* are not set";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto db = platform::sql::testing::ScratchDatabase::Create(
        *server, std::string("repo_") + test->test_suite_name() + "_" + test->name(),
        platform::sql::testing::SchemaStatements(VELNORIK_SCHEMA));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    articles = NewArticleRepository(db_->pool());
    tags = NewTagRepository(db_->pool());
    links = NewArticleTagRepository(db_->pool());
    transactions = NewTransactions(db_->pool());
  }

  // A statement of the test's own, outside the repositories.
  void Exec(std::string_view sql, std::vector<platform::sql::Param> params = {}) {
    auto done = RunSync(db_->pool()->Exec(ctx, sql, std::move(params)));
    ASSERT_TRUE(done) << sql << ": " << done.error().Text();
  }

  std::int64_t Count(std::string_view sql, std::vector<platform::sql::Param> params = {}) {
    auto rows = RunSync(db_->pool()->Query(ctx, sql, std::move(params)));
    // No count can be -1, so a failed read cannot pass for an empty table.
    std::int64_t count = -1;
    EXPECT_TRUE(rows && rows->First() && !rows->First()->Scan(&count)) << sql;
    return count;
  }

  std::int64_t AddArticle(std::string url, std::string publishTime, bool active) {
    models::Article m;
    m.URL = std::move(url);
    m.Title = "Title of " + m.URL;
    m.PublishTime = std::move(publishTime);
    m.Text = "Text of " + m.URL;
    m.IsActive = active;
    // A failed add is recorded but does not stop the test; the caller then gets 0 as the id.
    auto id = RunSync(articles->Add(ctx, m));
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  std::int64_t AddTag(const std::string& url) {
    // Add reports only an error, so the new id has to be read back by the url.
    EXPECT_FALSE(RunSync(tags->Add(ctx, models::Tag{0, "Tag " + url, url})));
    auto tag = RunSync(tags->GetByURL(ctx, url));
    EXPECT_TRUE(tag) << tag.error().Text();
    return tag ? tag->ID : 0;
  }

  platform::Context ctx;
  // Declared before the repositories, so it is destroyed after them.
  std::unique_ptr<platform::sql::testing::ScratchDatabase> db_;
  std::unique_ptr<interfaces::IArticleRepository> articles;
  std::unique_ptr<interfaces::ITagRepository> tags;
  std::unique_ptr<interfaces::IArticleTagRepository> links;
  std::unique_ptr<interfaces::ITransactions> transactions;
};

}  // namespace repositories
