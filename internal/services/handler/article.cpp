/*
 * Answers a request for one article with the page built from the database or kept in the page
 * cache. The handler passes the route parameter and the builder to RenderCachedPage; the builder
 * reads the article, the tags in use and the previews one after another and ends at the first
 * failure.
 */
#include <algorithm>

#include "internal/mapper/article.hpp"
#include "internal/mapper/tag.hpp"
#include "internal/services/handler/cached_page.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/site.hpp"
#include "platform/http/errors.hpp"
#include "platform/sql/errors.hpp"
#include "platform/view/html.hpp"

namespace services::handler {

namespace {

using platform::Error;
using platform::Result;
using platform::Task;
using platform::http::Ctx;
namespace view = platform::view;

constexpr std::size_t kSidebarArticles = 3;

Task<Result<view::Value>> BuildArticlePage(const interfaces::IServiceProvider& sp, Ctx& ctx,
                                           const std::string& param) {
  auto found = co_await sp.GetArticleRepository().GetByURL(ctx.Context(), param);
  // Only a missing row becomes a 404; other database errors go on unchanged, so an outage does not
  // look like a missing article.
  if (!found) co_return platform::Fail(found.error().Is(platform::sql::ErrNoRows) ? platform::http::NotFound() : found.error());
  // An inactive article answers just like one that does not exist.
  if (!found->IsActive) co_return platform::Fail(platform::http::NotFound());
  auto article = mapper::ConvertArticleModelToDTO(*found);
  if (!article) co_return platform::Fail(article.error());

  auto usedTags = co_await sp.GetTagRepository().GetAllUsed(ctx.Context());
  if (!usedTags) co_return platform::Fail(usedTags.error());
  auto sidebarTags = mapper::ConvertTagModelsToDTO(*usedTags);

  auto previews = co_await sp.GetArticleRepository().GetAllPreview(ctx.Context());
  if (!previews) co_return platform::Fail(previews.error());
  // The minimum lets resize only shrink: ten previews become three, two stay two. A plain resize
  // to three would add an empty preview to those two, which would then be converted and shown.
  previews->resize(std::min(previews->size(), kSidebarArticles));
  auto sidebarArticles = mapper::ConvertArticlePreviewModelsToDTO(*previews);
  if (!sidebarArticles) co_return platform::Fail(sidebarArticles.error());

  // The entries of a braced list are evaluated in order, so the description, keywords and title
  // must stay above the entry that moves the article away.
  co_return view::Map{
      {"headTitle", std::string(kSiteTitle)},
      {"headDescription", article->MetaDescription},
      {"headKeywords", article->MetaKeywords},
      // The page title is markup; the title inside it is text.
      {"pageTitle", "Статья<br>" + view::EscapeHTML(article->Title)},
      {"article", view::FromRecord(std::move(*article))},
      {"sidebarArticles", view::ToValue(*sidebarArticles)},
      {"sidebarTags", view::ToValue(sidebarTags)},
  };
}

Task<Error> ServeArticlePage(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  return RenderCachedPage(sp, ctx, "article", std::string(ctx.Param("article")), "article", BuildArticlePage);
}

}  // namespace

platform::http::Handler ArticleHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeArticlePage);
}

}  // namespace services::handler
