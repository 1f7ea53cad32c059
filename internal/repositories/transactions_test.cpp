#include <gtest/gtest.h>

#include "internal/repositories/db_fixture.hpp"

namespace repositories {
namespace {

using interfaces::IRepositories;
using platform::Error;
using platform::Task;

class TransactionsTest : public RepositoryTest {
 protected:
  models::Article NewArticle(std::string url) {
    models::Article m;
    m.URL = std::move(url);
    m.Title = "Заголовок";
    m.PublishTime = "2021-03-05 10:00:00";
    m.Text = "Текст";
    return m;
  }

  std::int64_t Stored() { return Count("SELECT COUNT(*) FROM article") + Count("SELECT COUNT(*) FROM article_tag"); }
};

// An article with its links, written by work that fails at one step or
// none; only a whole run leaves anything behind.
TEST_F(TransactionsTest, WritesStayOnlyWhenTheWholeWorkSucceeded) {
  enum class Failing { Nothing, TheLinkStatement, TheWorkAfterItsWrites };
  struct Case {
    const char* what;
    Failing failing;
    std::int64_t stored;
  };
  const Case cases[] = {
      {"complete", Failing::Nothing, 3},
      {"a link the key refuses", Failing::TheLinkStatement, 0},
      {"an error of the work itself", Failing::TheWorkAfterItsWrites, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM article");
    Exec("DELETE FROM article_tag");
    Error workError;
    Error done = RunSync(transactions->Run(ctx, [&](IRepositories& repositories) -> Task<Error> {
      auto id = co_await repositories.GetArticleRepository().Add(ctx, NewArticle("whole"));
      if (!id) co_return id.error();
      // The transaction reads its own writes.
      auto written = co_await repositories.GetArticleRepository().GetByID(ctx, *id);
      if (!written) co_return written.error();
      const std::vector<std::int64_t> tags =
          c.failing == Failing::TheLinkStatement ? std::vector<std::int64_t>{4, 4} : std::vector<std::int64_t>{4, 5};
      if (Error linked = co_await repositories.GetArticleTagRepository().Add(ctx, *id, tags)) co_return linked;
      if (c.failing == Failing::TheWorkAfterItsWrites) workError = Error("the work gave up");
      co_return workError;
    }));
    EXPECT_EQ(static_cast<bool>(done), c.failing != Failing::Nothing) << done.Text();
    if (workError) {
      EXPECT_TRUE(done.Is(workError));
    }
    EXPECT_EQ(Stored(), c.stored);
  }
}

TEST_F(TransactionsTest, KilledConnectionInTheMiddleLeavesNothing) {
  auto killer = platform::sql::Pool::Open(db_->config());
  ASSERT_TRUE(killer);
  Error done = RunSync(transactions->Run(ctx, [&](IRepositories& repositories) -> Task<Error> {
    auto id = co_await repositories.GetArticleRepository().Add(ctx, NewArticle("killed"));
    if (!id) co_return id.error();
    // Every other connection to the database, the transaction's among them. Not
    // only those shown asleep: the server shows a connection at its last
    // statement for a moment after the answer has reached the client.
    auto idle = co_await (*killer)->Query(ctx,
                                          "SELECT ID FROM information_schema.processlist WHERE DB = DATABASE() "
                                          "AND ID <> CONNECTION_ID()");
    if (!idle) co_return idle.error();
    for (const platform::sql::Row& row : *idle) {
      std::int64_t victim = 0;
      if (row.Scan(&victim)) break;
      const std::string kill = "KILL CONNECTION " + std::to_string(victim);
      auto killed = co_await (*killer)->Exec(ctx, kill);
      if (!killed) co_return killed.error();
    }
    std::vector<std::int64_t> tags(1, 1);
    co_return co_await repositories.GetArticleTagRepository().Add(ctx, *id, std::move(tags));
  }));
  EXPECT_TRUE(done);
  EXPECT_EQ(Stored(), 0);
  // The pool serves the next save on a fresh connection.
  EXPECT_FALSE(RunSync(transactions->Run(ctx, [&](IRepositories& repositories) -> Task<Error> {
    models::Tag tag{0, "Тег", "tag"};
    co_return co_await repositories.GetTagRepository().Add(ctx, std::move(tag));
  })));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tag"), 1);
}

}  // namespace
}  // namespace repositories
