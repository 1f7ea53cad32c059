/*
 * Runs the article repository against the database behind the shared fixture and compares what is
 * read with what was written. The tests cover the round trip of the fields, the order and filters
 * of the lists, and what happens with missing rows, equal URLs, a bad flag and a cancelled
 * context. Results convert to true when they hold a value, while a plain Error converts to true
 * when it holds a failure, so reads assert true and writes such as Update and Delete assert false
 * on success.
 */
#include <gtest/gtest.h>

#include "internal/repositories/db_fixture.hpp"
#include "platform/sql/errors.hpp"

namespace repositories {
namespace {

using platform::sql::NullString;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ArticleRepositoryTest : public RepositoryTest {};

// Each field gets a value other than its default, so a column that is lost or swapped on the way
// shows up in a comparison.
models::Article FullArticle() {
  models::Article m;
  m.ID = 99;  // never sent
  m.URL = "privet-mir";
  m.Title = "Привет, мир — первая статья";
  m.PublishTime = "2021-03-05 10:07:00";
  m.Text = "Текст статьи";
  m.PreviewText = {"Анонс", true};
  m.IsActive = true;
  m.Image = {"/img/a.png", true};
  m.MetaKeywords = {"ключ", true};
  m.MetaDescription = {"описание", true};
  return m;
}

// Takes full articles as well as previews, since both have a URL. The order is kept, which is what
// the list tests compare.
std::vector<std::string> URLs(const auto& records) {
  std::vector<std::string> urls;
  urls.reserve(records.size());
  for (const auto& r : records) urls.push_back(r.URL);
  return urls;
}

TEST_F(ArticleRepositoryTest, AddedArticleReadsBackWholeByIDURLAndList) {
  // An empty table gives an empty list, unlike a read of one record, which reports ErrNoRows.
  auto empty = RunSync(articles->GetAll(ctx));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto emptyPreviews = RunSync(articles->GetAllPreview(ctx));
  ASSERT_TRUE(emptyPreviews);
  EXPECT_TRUE(emptyPreviews->empty());

  models::Article m = FullArticle();
  auto id = RunSync(articles->Add(ctx, m));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_NE(*id, 99);
  // From here on m is the expected record: the sent fields plus the assigned ID.
  m.ID = *id;

  auto byID = RunSync(articles->GetByID(ctx, *id));
  ASSERT_TRUE(byID) << byID.error().Text();
  EXPECT_EQ(*byID, m);
  EXPECT_EQ(byID->Title, "Привет, мир — первая статья");  // byte for byte
  auto byURL = RunSync(articles->GetByURL(ctx, "privet-mir"));
  ASSERT_TRUE(byURL);
  EXPECT_EQ(*byURL, m);
  auto all = RunSync(articles->GetAll(ctx));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<models::Article>{m});
  auto previews = RunSync(articles->GetAllPreview(ctx));
  ASSERT_TRUE(previews);
  // The preview is filled by position, so this line follows the member order of ArticlePreview and
  // not the column order of the select.
  EXPECT_EQ(*previews,
            (std::vector<models::ArticlePreview>{{m.ID, m.URL, m.Title, m.PublishTime, m.PreviewText, m.Image}}));
}

TEST_F(ArticleRepositoryTest, NullAndEmptyOptionalTextsStayApartBothWays) {
  models::Article nulls = FullArticle();
  nulls.Image = nulls.PreviewText = nulls.MetaKeywords = nulls.MetaDescription = NullString{};
  models::Article empties = FullArticle();
  // URLs are unique, so the second article needs its own.
  empties.URL = "empties";
  empties.Image = empties.PreviewText = empties.MetaKeywords = empties.MetaDescription = NullString{"", true};

  for (models::Article m : {nulls, empties}) {
    auto id = RunSync(articles->Add(ctx, m));
    ASSERT_TRUE(id);
    auto read = RunSync(articles->GetByID(ctx, *id));
    ASSERT_TRUE(read);
    m.ID = *id;
    EXPECT_EQ(*read, m);
    ASSERT_FALSE(RunSync(articles->Update(ctx, *read)));  // written back unchanged
    // Comparing records can't prove what the table holds, so the columns are asked directly. Each
    // IS NULL counts as 1 or 0, and the sum is 4 for the NULL article and 0 for the one with empty
    // texts.
    const std::int64_t nullColumns = Count(
        "SELECT (image IS NULL) + (preview_text IS NULL) + (meta_keywords IS NULL) + (meta_desc IS NULL) "
        "FROM article WHERE id = ?",
        {*id});
    EXPECT_EQ(nullColumns, m.Image.Valid ? 0 : 4) << m.URL;
  }
}

TEST_F(ArticleRepositoryTest, ListsAreNewestFirstAndPreviewsOnlyPublished) {
  // The insertion order differs from the date order, so a list that ignores publish_time would
  // fail.
  AddArticle("middle", "2021-02-01 00:00:00", true);
  AddArticle("newest-draft", "2022-01-01 00:00:00", false);
  AddArticle("oldest", "2020-01-01 00:00:00", true);
  AddArticle("newest", "2021-12-31 23:59:59", true);

  auto all = RunSync(articles->GetAll(ctx));
  ASSERT_TRUE(all);
  // The draft leads the full list because of its date, and is missing from the previews below.
  EXPECT_EQ(URLs(*all), (std::vector<std::string>{"newest-draft", "newest", "middle", "oldest"}));
  EXPECT_EQ(all->front().PublishTime, "2022-01-01 00:00:00");
  auto published = RunSync(articles->GetAllPreview(ctx));
  ASSERT_TRUE(published);
  EXPECT_EQ(URLs(*published), (std::vector<std::string>{"newest", "middle", "oldest"}));
  // Reading by URL doesn't filter drafts; the flag comes back for the caller to check.
  auto draft = RunSync(articles->GetByURL(ctx, "newest-draft"));
  ASSERT_TRUE(draft);
  EXPECT_FALSE(draft->IsActive);
}

TEST_F(ArticleRepositoryTest, PreviewsByTagArePublishedLinkedArticlesNewestFirst) {
  const std::int64_t old = AddArticle("old", "2020-01-01 00:00:00", true);
  const std::int64_t fresh = AddArticle("fresh", "2021-01-01 00:00:00", true);
  const std::int64_t draft = AddArticle("draft", "2022-01-01 00:00:00", false);
  // The newest published article has no link, so it would come first if the join condition were
  // lost.
  AddArticle("unlinked", "2023-01-01 00:00:00", true);
  // The tag "drafts" will be linked to the draft alone and "lonely" to nothing; both must give an
  // empty list and not an error.
  const std::int64_t php = AddTag("php"), drafts = AddTag("drafts"), lonely = AddTag("lonely");
  ASSERT_FALSE(RunSync(links->Add(ctx, old, {php})));
  ASSERT_FALSE(RunSync(links->Add(ctx, fresh, {php})));
  ASSERT_FALSE(RunSync(links->Add(ctx, draft, {php, drafts})));

  auto byPHP = RunSync(articles->GetPreviewByTagID(ctx, php));
  ASSERT_TRUE(byPHP);
  // The draft is linked to this tag too and is newer than both, yet it stays out.
  EXPECT_EQ(URLs(*byPHP), (std::vector<std::string>{"fresh", "old"}));
  for (std::int64_t none : {drafts, lonely}) {
    auto empty = RunSync(articles->GetPreviewByTagID(ctx, none));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

TEST_F(ArticleRepositoryTest, UpdateWritesAllNineColumnsAndDeleteLeavesLinks) {
  const std::int64_t id = AddArticle("before", "2020-01-01 00:00:00", true);
  const std::int64_t tag = AddTag("kept");
  ASSERT_FALSE(RunSync(links->Add(ctx, id, {tag})));

  models::Article changed = FullArticle();
  changed.ID = id;
  // The stored row is active, so this shows that false is written as well.
  changed.IsActive = false;
  ASSERT_FALSE(RunSync(articles->Update(ctx, changed)));
  auto read = RunSync(articles->GetByID(ctx, id));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, changed);

  ASSERT_FALSE(RunSync(articles->Delete(ctx, id)));
  EXPECT_TRUE(RunSync(articles->GetByID(ctx, id)).error().Is(platform::sql::ErrNoRows));
  // The link row outlives its article. A caller that wants the links gone has to remove them
  // itself, for example with DeleteByArticleID.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM article_tag WHERE article_id = ?", {id}), 1);
}

TEST_F(ArticleRepositoryTest, MissingRowsGiveNoRowsForReadsAndSuccessForWrites) {
  auto byID = RunSync(articles->GetByID(ctx, 424242));
  ASSERT_FALSE(byID);
  EXPECT_TRUE(byID.error().Is(platform::sql::ErrNoRows));
  EXPECT_EQ(byID.error().Text(), "sql: no rows in result set");
  auto byURL = RunSync(articles->GetByURL(ctx, "nowhere"));
  ASSERT_FALSE(byURL);
  EXPECT_TRUE(byURL.error().Is(platform::sql::ErrNoRows));

  models::Article ghost = FullArticle();
  ghost.ID = 424242;
  // An update that matches no row succeeds, so its result can't tell whether the article exists.
  EXPECT_FALSE(RunSync(articles->Update(ctx, ghost)));
  EXPECT_FALSE(RunSync(articles->Delete(ctx, 424242)));
  // The update did not create the missing article.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM article"), 0);
}

TEST_F(ArticleRepositoryTest, URLsCompareWithoutLetterCaseAndAreUnique) {
  AddArticle("News", "2021-01-01 00:00:00", true);
  // The column compares without regard to letter case, but the URL comes back as it was stored.
  auto lower = RunSync(articles->GetByURL(ctx, "news"));
  ASSERT_TRUE(lower) << lower.error().Text();
  EXPECT_EQ(lower->URL, "News");

  models::Article twin = FullArticle();
  // Differs from the stored "News" in case alone and is still a duplicate for the unique key.
  twin.URL = "NEWS";
  auto added = RunSync(articles->Add(ctx, twin));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "Duplicate entry 'NEWS' for key 'article_url'");
}

TEST_F(ArticleRepositoryTest, AnActiveFlagOtherThanZeroOrOneFailsEveryReadOfItsRow) {
  // The schema refuses such a row; one from elsewhere must still not pass as a boolean.
  auto refused = RunSync(db_->pool()->Exec(
      ctx, "INSERT INTO article (url, publish_time, title, text, is_active) VALUES ('two', NOW(), 't', 'x', 2)"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("article_is_active_flag"), std::string::npos) << refused.error().Text();

  // With the check in place the bad row can't be stored, so the constraint is dropped first.
  Exec("ALTER TABLE article DROP CONSTRAINT article_is_active_flag");
  Exec("INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES (7, 'two', NOW(), 't', 'x', 2)");
  // The index counts from zero: is_active is the tenth column of the full select, hence 9. Moving
  // the column in the select changes this text.
  const std::string scanError =
      "sql: Scan error on column index 9, name \"is_active\": sql/driver: couldn't convert 2 into type bool";
  // One unreadable row fails the whole list; no partial result is returned.
  auto all = RunSync(articles->GetAll(ctx));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), scanError);
  auto byID = RunSync(articles->GetByID(ctx, 7));
  ASSERT_FALSE(byID);
  EXPECT_EQ(byID.error().Text(), scanError);
  auto byURL = RunSync(articles->GetByURL(ctx, "two"));
  ASSERT_FALSE(byURL);
  EXPECT_EQ(byURL.error().Text(), scanError);
}

TEST_F(ArticleRepositoryTest, CancelledContextFailsTheCall) {
  std::stop_source stop;
  // The stop is requested before the first call, so each call starts with a context that is
  // already cancelled.
  stop.request_stop();
  const platform::Context cancelled{stop.get_token()};
  auto id = RunSync(articles->Add(cancelled, FullArticle()));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(platform::sql::ErrCanceled));
  EXPECT_TRUE(RunSync(articles->GetAll(cancelled)).error().Is(platform::sql::ErrCanceled));
  // Counted with the fixture's own context, this shows that the cancelled insert stored nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM article"), 0);
}

}  // namespace
}  // namespace repositories
