// GET /admin/article/preview/:id and POST /admin/article/preview: article previews.

#include <chrono>

#include <fmt/chrono.h>

#include "internal/helpers/datetime.hpp"
#include "internal/mapper/article.hpp"
#include "internal/services/handler/admin/admin.hpp"
#include "internal/services/handler/article_page.hpp"
#include "platform/form/form.hpp"
#include "platform/http/errors.hpp"
#include "platform/http/integer.hpp"
#include "platform/sql/errors.hpp"

namespace services::handler::admin {

namespace {

using platform::Error;
using platform::Task;
using platform::http::Ctx;
namespace view = platform::view;

// The public article page for the owner's eyes only: marked as a preview
// (a draft says so), never indexed, never cached, and run as an origin of
// its own, so that scripts in the text cannot act with the owner's login.
Error RenderPreview(Ctx& ctx, view::Map data, bool isDraft) {
  data.insert_or_assign("preview", true);
  data.insert_or_assign("draft", isDraft);
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.SetHeader("X-Robots-Tag", "noindex, nofollow");
  ctx.SetHeader("Content-Security-Policy", "sandbox allow-scripts allow-popups");
  return ctx.Render("article", view::Value(std::move(data)), "_layout");
}

Task<Error> ServeStoredPreview(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto id = platform::http::ParseInt64(ctx.Param("id"));
  if (!id) co_return id.error();
  auto article = co_await sp.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return article.error().Is(platform::sql::ErrNoRows) ? platform::http::NotFound() : article.error();
  auto data = co_await ArticlePageData(sp, ctx, *article);
  if (!data) co_return data.error();
  co_return RenderPreview(ctx, std::move(*data), !article->IsActive);
}

// The editor's date as a stored publish time; while the owner has not
// given a valid one yet, today's.
std::string PreviewPublishTime(const std::string& editorDate) {
  std::string stored = editorDate + " 00:00:00";
  if (helpers::ParseDateTime(stored)) return stored;
  return fmt::format("{:%Y-%m-%d} 00:00:00", std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

// The form as the editor holds it, unsaved: nothing is validated or written.
Task<Error> ServeLivePreview(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  models::ArticleForm form;
  if (auto err = platform::form::Decode(ctx.Header("Content-Type"), ctx.Body(), form)) co_return err;
  auto article = mapper::ConvertArticleFormToModel(form);
  article.PublishTime = PreviewPublishTime(form.PublishTime);
  auto data = co_await ArticlePageData(sp, ctx, article);
  if (!data) co_return data.error();
  co_return RenderPreview(ctx, std::move(*data), !form.IsActive);
}

}  // namespace

platform::http::Handler StoredPreviewHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeStoredPreview);
}

platform::http::Handler LivePreviewHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeLivePreview);
}

}  // namespace services::handler::admin
