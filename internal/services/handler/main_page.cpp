#include "internal/mapper/article.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/site.hpp"

namespace services::handler {

namespace {

using platform::Error;
using platform::Task;
using platform::http::Ctx;
namespace view = platform::view;

constexpr std::string_view kCacheKey = "all-preview-articles";

Task<Error> ServeMainPage(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto& cache = sp.GetCacheService();
  auto data = cache.Get(kCacheKey);
  if (!data) {
    auto previews = co_await sp.GetArticleRepository().GetAllPreview(ctx.Context());
    if (!previews) co_return previews.error();
    auto articles = mapper::ConvertArticlePreviewModelsToDTO(*previews);
    if (!articles) co_return articles.error();

    data = view::Map{
        {"headTitle", std::string(kSiteTitle)},
        {"headDescription", "список статей"},
        {"headKeywords", "Велнорик, программист, PHP, Go, Golang, программирование, статьи, блог"},
        {"pageTitle", "Список статей"},
        {"articles", view::ToValue(*articles)},
    };
    cache.Set(std::string(kCacheKey), *data);
  }
  co_return ctx.Render("index", *data, "_layout");
}

}  // namespace

platform::http::Handler MainPageHandler(const interfaces::IServiceProvider& sp) {
  return [&sp](Ctx& ctx) { return ServeMainPage(sp, ctx); };
}

}  // namespace services::handler
