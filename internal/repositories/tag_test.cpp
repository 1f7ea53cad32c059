/*
 * Runs the tag repository against a real database, where collation, keys and joins take part in
 * the result. Each test has its own schema, so its counts and lists depend only on the rows it
 * adds. An Error is true when something failed, so EXPECT_FALSE around a write means that it
 * succeeded; a read's Result is the other way round, true on success. Links and articles are made
 * through the fixture's other repositories.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "internal/repositories/db_fixture.hpp"
#include "platform/sql/errors.hpp"

namespace repositories {
namespace {

class TagRepositoryTest : public RepositoryTest {};

// GetByArticleID has no ORDER BY, so the urls are sorted here to keep the comparison free of the
// server's row order.
std::vector<std::string> TagURLs(const std::vector<models::Tag>& list) {
  std::vector<std::string> urls;
  urls.reserve(list.size());
  for (const auto& t : list) urls.push_back(t.URL);
  std::sort(urls.begin(), urls.end());
  return urls;
}

TEST_F(TagRepositoryTest, WritesAndReadsPutUrlAndNameInTheirFields) {
  // On empty tables both list reads must succeed with no elements, not report ErrNoRows.
  for (auto read : {RunSync(tags->GetAll(ctx)), RunSync(tags->GetAllUsed(ctx))}) {
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
  }
  // The name and the url differ, so a swap of the two in the insert or the scan would show. The 9
  // must not reach the row, as Add does not bind the ID.
  ASSERT_FALSE(RunSync(tags->Add(ctx, models::Tag{9, "Язык PHP", "php"})));
  auto all = RunSync(tags->GetAll(ctx));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const models::Tag stored = all->front();
  EXPECT_NE(stored.ID, 9);
  EXPECT_EQ(stored.Tag, "Язык PHP");
  EXPECT_EQ(stored.URL, "php");

  auto byID = RunSync(tags->GetByID(ctx, stored.ID));
  ASSERT_TRUE(byID);
  EXPECT_EQ(*byID, stored);
  auto byURL = RunSync(tags->GetByURL(ctx, "PHP"));  // the url collation ignores case
  ASSERT_TRUE(byURL);
  EXPECT_EQ(*byURL, stored);

  ASSERT_FALSE(RunSync(tags->Update(ctx, models::Tag{stored.ID, "Go", "go"})));
  // Comparing the whole record also catches an update that binds its values in the wrong order.
  EXPECT_EQ(RunSync(tags->GetByID(ctx, stored.ID)), (models::Tag{stored.ID, "Go", "go"}));
  ASSERT_FALSE(RunSync(tags->Delete(ctx, stored.ID)));
  EXPECT_TRUE(RunSync(tags->GetByID(ctx, stored.ID)).error().Is(platform::sql::ErrNoRows));
}

TEST_F(TagRepositoryTest, MissingRowsGiveNoRowsForReadsAndSuccessForWrites) {
  // The tables are empty here, so neither the id nor the url can match.
  for (auto read : {RunSync(tags->GetByID(ctx, 424242)), RunSync(tags->GetByURL(ctx, "nowhere"))}) {
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(platform::sql::ErrNoRows));
    EXPECT_EQ(read.error().Text(), "sql: no rows in result set");
  }
  EXPECT_FALSE(RunSync(tags->Update(ctx, models::Tag{424242, "x", "x"})));
  EXPECT_FALSE(RunSync(tags->Delete(ctx, 424242)));
  // Shows that the update of a missing id did not create a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tag"), 0);
}

TEST_F(TagRepositoryTest, UsedTagsAreThoseOfPublishedArticlesEachOnce) {
  const std::int64_t a = AddArticle("a", "2021-01-01 00:00:00", true);
  const std::int64_t b = AddArticle("b", "2021-01-02 00:00:00", true);
  const std::int64_t c = AddArticle("c", "2021-01-03 00:00:00", true);
  const std::int64_t draft = AddArticle("draft", "2021-01-04 00:00:00", false);
  // One tag linked to three published articles, one to a draft alone and one to nothing.
  const std::int64_t popular = AddTag("popular"), hidden = AddTag("hidden"), unused = AddTag("unused");
  for (std::int64_t article : {a, b, c}) ASSERT_FALSE(RunSync(links->Add(ctx, article, {popular})));
  ASSERT_FALSE(RunSync(links->Add(ctx, draft, {hidden})));

  auto used = RunSync(tags->GetAllUsed(ctx));
  ASSERT_TRUE(used) << used.error().Text();
  // Without the grouping popular would come three times; without the is_active filter hidden would
  // be here as well.
  ASSERT_EQ(used->size(), 1u);
  EXPECT_EQ(used->front(), (models::Tag{popular, "Tag popular", "popular"}));

  EXPECT_EQ(RunSync(tags->IsUsed(ctx, popular)), true);
  EXPECT_EQ(RunSync(tags->IsUsed(ctx, hidden)), true);  // linked, if only to a draft
  EXPECT_EQ(RunSync(tags->IsUsed(ctx, unused)), false);
  // An id that no tag has counts 0 links, so the answer is false, not an error.
  EXPECT_EQ(RunSync(tags->IsUsed(ctx, 424242)), false);
}

TEST_F(TagRepositoryTest, ArticleTagsSkipLinksOfDeletedTagsWhichStillCountAsUsed) {
  const std::int64_t article = AddArticle("article", "2021-01-01 00:00:00", true);
  const std::int64_t kept = AddTag("kept"), gone = AddTag("gone"), other = AddTag("other");
  ASSERT_FALSE(RunSync(links->Add(ctx, article, {kept, gone})));
  // A link on a second article, which would turn up in the lists below if the read did not filter
  // by article.
  ASSERT_FALSE(RunSync(links->Add(ctx, AddArticle("elsewhere", "2021-01-01 00:00:00", true), {other})));

  auto before = RunSync(tags->GetByArticleID(ctx, article));
  ASSERT_TRUE(before);
  EXPECT_EQ(TagURLs(*before), (std::vector<std::string>{"gone", "kept"}));

  // Deleting the tag leaves its article_tag row: the join no longer finds the tag, but IsUsed
  // counts the link and the direct count still sees 1.
  ASSERT_FALSE(RunSync(tags->Delete(ctx, gone)));
  auto after = RunSync(tags->GetByArticleID(ctx, article));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (std::vector<models::Tag>{{kept, "Tag kept", "kept"}}));
  EXPECT_EQ(RunSync(tags->IsUsed(ctx, gone)), true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM article_tag WHERE tag_id = ?", {gone}), 1);

  // An unknown article gives an empty list, the same as an article without tags.
  auto none = RunSync(tags->GetByArticleID(ctx, 424242));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(TagRepositoryTest, LinksOfPublishedArticlesComeByArticleWithoutDraftsOrDeletedTags) {
  const std::int64_t first = AddArticle("first", "2021-01-01 00:00:00", true);
  const std::int64_t second = AddArticle("second", "2021-01-02 00:00:00", true);
  const std::int64_t draft = AddArticle("draft", "2021-01-03 00:00:00", false);
  const std::int64_t go = AddTag("go"), php = AddTag("php"), gone = AddTag("gone");
  // Links go in against the expected order, second before first and php before go, so insertion
  // order cannot pass for the ORDER BY.
  ASSERT_FALSE(RunSync(links->Add(ctx, second, {php, go})));
  ASSERT_FALSE(RunSync(links->Add(ctx, first, {gone, go})));
  ASSERT_FALSE(RunSync(links->Add(ctx, draft, {php})));
  ASSERT_FALSE(RunSync(tags->Delete(ctx, gone)));

  auto linked = RunSync(tags->GetLinksOfPublished(ctx));
  ASSERT_TRUE(linked) << linked.error().Text();
  // Of the five links three remain: the one to the deleted tag and the one from the draft drop
  // out.
  EXPECT_EQ(*linked,
            (std::vector<models::ArticleTagLink>{
                {first, {go, "Tag go", "go"}}, {second, {go, "Tag go", "go"}}, {second, {php, "Tag php", "php"}}}));
}

TEST_F(TagRepositoryTest, AllLinksComeByArticleWithDraftsButWithoutDeletedTags) {
  const std::int64_t first = AddArticle("first", "2021-01-01 00:00:00", true);
  const std::int64_t draft = AddArticle("draft", "2021-01-02 00:00:00", false);
  const std::int64_t go = AddTag("go"), php = AddTag("php"), gone = AddTag("gone");
  // The draft is linked first, yet its links must come last, as its article id is the higher one.
  ASSERT_FALSE(RunSync(links->Add(ctx, draft, {php, go})));
  ASSERT_FALSE(RunSync(links->Add(ctx, first, {gone, php})));
  ASSERT_FALSE(RunSync(tags->Delete(ctx, gone)));

  auto linked = RunSync(tags->GetAllLinks(ctx));
  ASSERT_TRUE(linked) << linked.error().Text();
  // Four links less the one to the deleted tag; the draft keeps both of its own, sorted by tag id.
  EXPECT_EQ(*linked,
            (std::vector<models::ArticleTagLink>{
                {first, {php, "Tag php", "php"}}, {draft, {go, "Tag go", "go"}}, {draft, {php, "Tag php", "php"}}}));
}

TEST_F(TagRepositoryTest, TagURLsAreUniqueWithoutLetterCase) {
  AddTag("php");
  // Only the url can clash, as the names differ. Here a true value is the expected refusal, and
  // its text quotes the url as sent, not as stored.
  auto twin = RunSync(tags->Add(ctx, models::Tag{0, "PHP again", "PHP"}));
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin.Text(), "Duplicate entry 'PHP' for key 'tag_url'");
}

}  // namespace
}  // namespace repositories
