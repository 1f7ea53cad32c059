/*
 * Checks the link statements in two stages: first the built SQL texts and parameters, with no
 * database, then their effect on stored rows through the repository. The second stage reads the
 * rows back with its own query, so it doesn't rely on the code under test. An Error counts as true
 * when it is set, which is why success is asserted with ASSERT_FALSE.
 */
#include "internal/repositories/article_tag.hpp"

#include <gtest/gtest.h>

#include "internal/repositories/db_fixture.hpp"

namespace repositories {
namespace {

using platform::sql::Param;

TEST(LinkStatementsTest, AreBuiltAsOneStatementWithEveryValueBound) {
  struct Case {
    // Both builders share this signature, so one table of cases can serve them.
    std::optional<Statement> (*build)(std::int64_t, const std::vector<std::int64_t>&);
    std::vector<std::int64_t> tagIDs;
    std::optional<Statement> expected;
  };
  // The insert repeats article 12 for each tag, giving 12, 3, 12, 7, while the delete binds it
  // once, giving 12, 3, 7.
  const Case cases[] = {
      {BuildLinkInsert,
       {3, 7},
       Statement{"INSERT INTO article_tag (article_id, tag_id) VALUES (?, ?),(?, ?)",
                 {Param{std::int64_t{12}}, Param{std::int64_t{3}}, Param{std::int64_t{12}}, Param{std::int64_t{7}}}}},
      {BuildLinkInsert,
       {5},
       Statement{"INSERT INTO article_tag (article_id, tag_id) VALUES (?, ?)",
                 {Param{std::int64_t{12}}, Param{std::int64_t{5}}}}},
      {BuildLinkDelete,
       {3, 7},
       Statement{"DELETE FROM article_tag WHERE article_id = ? AND tag_id IN (?,?)",
                 {Param{std::int64_t{12}}, Param{std::int64_t{3}}, Param{std::int64_t{7}}}}},
      {BuildLinkDelete,
       {5},
       Statement{"DELETE FROM article_tag WHERE article_id = ? AND tag_id IN (?)",
                 {Param{std::int64_t{12}}, Param{std::int64_t{5}}}}},
      {BuildLinkInsert, {}, std::nullopt},
      {BuildLinkDelete, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The expected text labels a failing case; the nullopt cases have none and need the fixed
    // label.
    EXPECT_EQ(c.build(12, c.tagIDs), c.expected) << (c.expected ? c.expected->text : "empty list");
  }
}

class ArticleTagRepositoryTest : public RepositoryTest {
 protected:
  // The result is ordered by tag, so comparisons don't depend on the order of insertion. A failed
  // query gives an empty list.
  std::vector<std::int64_t> LinkedTags(std::int64_t article) {
    auto rows = RunSync(
        db_->pool()->Query(ctx, "SELECT tag_id FROM article_tag WHERE article_id = ? ORDER BY tag_id", {article}));
    std::vector<std::int64_t> ids;
    if (!rows) return ids;
    for (const platform::sql::Row& row : *rows) {
      std::int64_t id = 0;
      // Scan returns an error, so true means the row could not be read.
      if (row.Scan(&id)) break;
      ids.push_back(id);
    }
    return ids;
  }
};

TEST_F(ArticleTagRepositoryTest, AddsAndRemovesOnlyTheNamedLinks) {
  ASSERT_FALSE(RunSync(links->Add(ctx, 12, {3, 7, 9})));
  // Article 13 shares tag 3 with article 12, to show later that deletes keep to one article.
  ASSERT_FALSE(RunSync(links->Add(ctx, 13, {3})));
  EXPECT_EQ(LinkedTags(12), (std::vector<std::int64_t>{3, 7, 9}));

  ASSERT_FALSE(RunSync(links->Delete(ctx, 12, {7, 100})));  // 100 was never linked
  EXPECT_EQ(LinkedTags(12), (std::vector<std::int64_t>{3, 9}));

  // An empty list sends nothing: in particular it removes nothing.
  ASSERT_FALSE(RunSync(links->Add(ctx, 12, {})));
  ASSERT_FALSE(RunSync(links->Delete(ctx, 12, {})));
  EXPECT_EQ(LinkedTags(12), (std::vector<std::int64_t>{3, 9}));

  ASSERT_FALSE(RunSync(links->DeleteByArticleID(ctx, 12)));
  EXPECT_TRUE(LinkedTags(12).empty());
  // The link of article 13 to the same tag survives.
  EXPECT_EQ(LinkedTags(13), (std::vector<std::int64_t>{3}));
  EXPECT_FALSE(RunSync(links->DeleteByArticleID(ctx, 12)));  // no links left: still fine
}

TEST_F(ArticleTagRepositoryTest, ALinkExistsAtMostOnce) {
  // The schema forbids equal link rows, so a doubled tag fails the whole
  // statement and adds nothing.
  platform::Error doubled = RunSync(links->Add(ctx, 12, {4, 5, 5}));
  ASSERT_TRUE(doubled);
  // The key value "12-5" joins article and tag: the pair is the primary key, so either number may
  // repeat on its own.
  EXPECT_EQ(doubled.Text(), "Duplicate entry '12-5' for key 'PRIMARY'");
  EXPECT_TRUE(LinkedTags(12).empty());

  ASSERT_FALSE(RunSync(links->Add(ctx, 12, {5})));
  // The same holds across calls: adding an existing link is an error and not a silent success, so
  // callers have to leave out tags that are already linked.
  EXPECT_TRUE(RunSync(links->Add(ctx, 12, {5})));
  EXPECT_EQ(LinkedTags(12), (std::vector<std::int64_t>{5}));
}

}  // namespace
}  // namespace repositories
