#include <algorithm>

#include "internal/mapper/article.hpp"
#include "internal/mapper/tag.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/site.hpp"
#include "platform/http/errors.hpp"
#include "platform/view/html.hpp"
#include "platform/sql/errors.hpp"

namespace services::handler {

namespace {

using platform::Error;
using platform::Task;
using platform::http::Ctx;
namespace view = platform::view;

constexpr std::size_t kSidebarArticles = 3;

Task<Error> ServeArticlePage(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  const std::string param(ctx.Param("article"));
  const std::string cacheKey = "article" + param;
  auto& cache = sp.GetCacheService();
  auto data = cache.Get(cacheKey);
  if (!data) {
    auto found = co_await sp.GetArticleRepository().GetByURL(ctx.Context(), param);
    if (!found) co_return found.error().Is(platform::sql::ErrNoRows) ? platform::http::NotFound() : found.error();
    if (!found->IsActive) co_return platform::http::NotFound();
    auto article = mapper::ConvertArticleModelToDTO(*found);
    if (!article) co_return article.error();

    auto usedTags = co_await sp.GetTagRepository().GetAllUsed(ctx.Context());
    if (!usedTags) co_return usedTags.error();
    auto sidebarTags = mapper::ConvertTagModelsToDTO(*usedTags);

    auto previews = co_await sp.GetArticleRepository().GetAllPreview(ctx.Context());
    if (!previews) co_return previews.error();
    previews->resize(std::min(previews->size(), kSidebarArticles));
    auto sidebarArticles = mapper::ConvertArticlePreviewModelsToDTO(*previews);
    if (!sidebarArticles) co_return sidebarArticles.error();

    data = view::Map{
        {"headTitle", std::string(kSiteTitle)},
        {"headDescription", article->MetaDescription},
        {"headKeywords", article->MetaKeywords},
        // The page title is markup; the name inside it is text.
        {"pageTitle", "Статья<br>" + view::EscapeHTML(article->Title)},
        {"article", view::FromRecord(std::move(*article))},
        {"sidebarArticles", view::ToValue(*sidebarArticles)},
        {"sidebarTags", view::ToValue(sidebarTags)},
    };
    cache.Set(cacheKey, *data);
  }
  co_return ctx.Render("article", *data, "_layout");
}

}  // namespace

platform::http::Handler ArticleHandler(const interfaces::IServiceProvider& sp) {
  return [&sp](Ctx& ctx) { return ServeArticlePage(sp, ctx); };
}

}  // namespace services::handler
