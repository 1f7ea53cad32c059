// GET /article/:article: the public article page, and the article page data that the previews share.

#include "internal/services/handler/article_page.hpp"

#include <algorithm>

#include "internal/helpers/datetime.hpp"
#include "internal/mapper/article.hpp"
#include "internal/mapper/tag.hpp"
#include "internal/services/handler/cached_page.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/head.hpp"
#include "internal/services/handler/site.hpp"
#include "platform/http/errors.hpp"
#include "platform/sql/errors.hpp"
#include "platform/view/html.hpp"

namespace services::handler {

namespace {

constexpr std::size_t kSidebarArticles = 3;
// The empty content type is what makes the page cache render the view inside the layout instead of
// sending a stored text.
constexpr PageAnswer kArticleAnswer{.view = "article", .contentType = {}};

// The keywords of the structured data: the article's own, else its tags' names.
std::string Keywords(const models::Article& article, const std::vector<models::Tag>& tags) {
  // Tags named Go and SQL give "Go, SQL"; an article with neither keywords nor tags gives an empty
  // string.
  if (!article.MetaKeywords.String.empty()) return article.MetaKeywords.String;
  std::string names;
  for (const auto& tag : tags) names += (names.empty() ? "" : ", ") + tag.Tag;
  return names;
}

// The BlogPosting of search engines; the view writes it as JSON inside a
// script element, escaped for that place.
view::Map StructuredData(const interfaces::IEnv& env, const models::Article& article, helpers::DateTime published,
                         const std::vector<models::Tag>& tags) {
  view::Map posting{
      {"@context", "https://schema.org"},
      {"@type", "BlogPosting"},
      {"headline", article.Title},
      {"datePublished", helpers::FormatDateISO(published)},
      {"url", AbsoluteURL(env, ArticlePath(article.URL))},
      {"keywords", Keywords(article, tags)},
  };
  // Without an image the key is left out altogether, not written with an empty value.
  if (!article.Image.String.empty()) posting.emplace("image", AbsoluteURL(env, article.Image.String));
  return posting;
}

// What the page reads from the database.
struct ArticleRecords {
  models::Article article;
  // Every tag in use on the site, for the sidebar; articleTags below holds those of this article
  // alone, which also supply the fallback keywords.
  std::vector<models::Tag> usedTags;
  // Already cut to the sidebar's size by ArticlePageData: whatever is in here gets converted and
  // shown.
  std::vector<models::ArticlePreview> newest;
  std::vector<models::Tag> articleTags;
};

// Turns the records into view data without touching the database. One publish time that cannot be
// parsed, the article's or a sidebar preview's, fails the whole page.
Result<view::Map> ArticlePageFromRecords(const interfaces::IEnv& env, const ArticleRecords& records) {
  const models::Article& found = records.article;
  auto article = mapper::ConvertArticleModelToDTO(found);
  if (!article) return platform::Fail(article.error());
  const auto published = helpers::ParseDateTime(found.PublishTime);
  if (!published) return platform::Fail(published.error());
  auto sidebarArticles = mapper::ConvertArticlePreviewModelsToDTO(records.newest);
  if (!sidebarArticles) return platform::Fail(sidebarArticles.error());

  // Texts are copied out of the converted article here, so it must still be whole; it is moved
  // only at the end.
  view::Map data{
      {"headTitle", std::string(kSiteTitle)},
      {"headDescription", article->MetaDescription},
      {"headKeywords", article->MetaKeywords},
      // The page title is markup; the title inside it is text.
      {"pageTitle", "Статья<br>" + view::EscapeHTML(article->Title)},
      {"sidebarArticles", view::ToValue(*sidebarArticles)},
      {"sidebarTags", view::ToValue(mapper::ConvertTagModelsToDTO(records.usedTags))},
      {"articleTags", view::ToValue(mapper::ConvertTagModelsToDTO(records.articleTags))},
      {"structuredData", StructuredData(env, found, *published, records.articleTags)},
  };
  // The head texts come from the database record, not from the converted article. An article
  // without a meta description is described here by its preview text, while headDescription above
  // stays as the article has it.
  AddPageHead(
      data, env,
      {.name = found.Title,
       .path = ArticlePath(found.URL),
       .description = found.MetaDescription.String.empty() ? found.PreviewText.String : found.MetaDescription.String,
       .image = found.Image.String,
       .isArticle = true,
       .feedPath = "/rss.xml"});
  // Has to come after every use of the converted article, since the move leaves its strings
  // unspecified.
  data.emplace("article", view::FromRecord(std::move(*article)));
  return data;
}

// The builder that ServeCachedPage runs on a miss. The errors it returns, the 404s included, are
// not stored, so an article that becomes active is not held back by a page cached earlier.
Task<Result<BuiltPage>> BuildArticlePage(const interfaces::IServiceProvider& sp, Ctx& ctx, const PageQuery& query) {
  auto found = co_await sp.GetArticleRepository().GetByURL(ctx.Context(), query.param);
  if (!found)
    co_return platform::Fail(found.error().Is(platform::sql::ErrNoRows) ? platform::http::NotFound() : found.error());
  // The state is checked here and not in ArticlePageData, because the previews use that function
  // for articles that are not public yet.
  if (!found->IsActive) co_return platform::Fail(platform::http::NotFound());
  auto data = co_await ArticlePageData(sp, ctx, *found);
  if (!data) co_return platform::Fail(data.error());
  BuiltPage built;
  // The page is cached under the spelling in the database: if a request for GO finds the article
  // Go, the key becomes "articlego", and later requests for go, Go or GO all hit it.
  built.storedParam = found->URL;
  built.data = std::move(*data);
  co_return built;
}

// Not a coroutine itself: it hands on the task of ServeCachedPage. The parameter is copied into
// the query, which then owns its text.
Task<Error> ServeArticlePage(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  return ServeCachedPage(sp, ctx, "article", PageQuery{std::string(ctx.Param("article"))}, kArticleAnswer,
                         BuildArticlePage);
}

}  // namespace

Task<Result<view::Map>> ArticlePageData(const interfaces::IServiceProvider& sp, Ctx& ctx,
                                        const models::Article& found) {
  // The reads run one after another, and the first that fails ends the work with its error.
  auto usedTags = co_await sp.GetTagRepository().GetAllUsed(ctx.Context());
  if (!usedTags) co_return platform::Fail(usedTags.error());
  auto previews = co_await sp.GetArticleRepository().GetAllPreview(ctx.Context());
  if (!previews) co_return platform::Fail(previews.error());
  // Only the sidebar's previews are converted, so only their dates are parsed.
  previews->resize(std::min(previews->size(), kSidebarArticles));
  auto articleTags = co_await sp.GetTagRepository().GetByArticleID(ctx.Context(), found.ID);
  if (!articleTags) co_return platform::Fail(articleTags.error());
  ArticleRecords records;
  // A copy, because the caller keeps its article: BuildArticlePage still takes the URL from it
  // afterwards. The other records belong to this function and are moved.
  records.article = found;
  records.usedTags = std::move(*usedTags);
  records.newest = std::move(*previews);
  records.articleTags = std::move(*articleTags);
  co_return ArticlePageFromRecords(sp.GetEnvService(), records);
}

platform::http::Handler ArticleHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeArticlePage);
}

}  // namespace services::handler
