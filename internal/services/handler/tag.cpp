#include "internal/mapper/article.hpp"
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

Task<Error> ServeTagPage(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  const std::string param(ctx.Param("tag"));
  const std::string cacheKey = "tag" + param;
  auto& cache = sp.GetCacheService();
  auto data = cache.Get(cacheKey);
  if (!data) {
    auto tag = co_await sp.GetTagRepository().GetByURL(ctx.Context(), param);
    if (!tag) co_return tag.error().Is(platform::sql::ErrNoRows) ? platform::http::NotFound() : tag.error();
    auto previews = co_await sp.GetArticleRepository().GetPreviewByTagID(ctx.Context(), tag->ID);
    if (!previews) co_return previews.error();
    auto articles = mapper::ConvertArticlePreviewModelsToDTO(*previews);
    if (!articles) co_return articles.error();

    data = view::Map{
        {"headTitle", std::string(kSiteTitle)},
        {"headDescription", "статьи с тегом " + tag->Tag},
        {"headKeywords", "программирование, статьи, блог, " + tag->Tag},
        // The page title is markup; the name inside it is text.
        {"pageTitle", "Тег<br>" + view::EscapeHTML(tag->Tag)},
        {"articles", view::ToValue(*articles)},
    };
    cache.Set(cacheKey, *data);
  }
  co_return ctx.Render("tag", *data, "_layout");
}

}  // namespace

platform::http::Handler TagHandler(const interfaces::IServiceProvider& sp) {
  return [&sp](Ctx& ctx) { return ServeTagPage(sp, ctx); };
}

}  // namespace services::handler
