#include "internal/mapper/article.hpp"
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

Task<Result<view::Value>> BuildTagPage(const interfaces::IServiceProvider& sp, Ctx& ctx, const std::string& param) {
  auto tag = co_await sp.GetTagRepository().GetByURL(ctx.Context(), param);
  if (!tag) co_return platform::Fail(tag.error().Is(platform::sql::ErrNoRows) ? platform::http::NotFound() : tag.error());
  auto previews = co_await sp.GetArticleRepository().GetPreviewByTagID(ctx.Context(), tag->ID);
  if (!previews) co_return platform::Fail(previews.error());
  auto articles = mapper::ConvertArticlePreviewModelsToDTO(*previews);
  if (!articles) co_return platform::Fail(articles.error());

  co_return view::Map{
      {"headTitle", std::string(kSiteTitle)},
      {"headDescription", "статьи с тегом " + tag->Tag},
      {"headKeywords", "программирование, статьи, блог, " + tag->Tag},
      // The page title is markup; the name inside it is text.
      {"pageTitle", "Тег<br>" + view::EscapeHTML(tag->Tag)},
      {"articles", view::ToValue(*articles)},
  };
}

Task<Error> ServeTagPage(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  return RenderCachedPage(sp, ctx, "tag", std::string(ctx.Param("tag")), "tag", BuildTagPage);
}

}  // namespace

platform::http::Handler TagHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeTagPage);
}

}  // namespace services::handler
