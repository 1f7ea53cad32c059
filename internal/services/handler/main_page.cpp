#include "internal/mapper/article.hpp"
#include "internal/services/handler/cached_page.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/site.hpp"

namespace services::handler {

namespace {

using platform::Error;
using platform::Result;
using platform::Task;
using platform::http::Ctx;
namespace view = platform::view;

Task<Result<view::Value>> BuildMainPage(const interfaces::IServiceProvider& sp, Ctx& ctx, const std::string&) {
  auto previews = co_await sp.GetArticleRepository().GetAllPreview(ctx.Context());
  if (!previews) co_return platform::Fail(previews.error());
  auto articles = mapper::ConvertArticlePreviewModelsToDTO(*previews);
  if (!articles) co_return platform::Fail(articles.error());

  co_return view::Map{
      {"headTitle", std::string(kSiteTitle)},
      {"headDescription", "список статей"},
      {"headKeywords", "Велнорик, программист, PHP, Go, Golang, программирование, статьи, блог"},
      {"pageTitle", "Список статей"},
      {"articles", view::ToValue(*articles)},
  };
}

Task<Error> ServeMainPage(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  return RenderCachedPage(sp, ctx, "all-preview-articles", "", "index", BuildMainPage);
}

}  // namespace

platform::http::Handler MainPageHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeMainPage);
}

}  // namespace services::handler
