// GET /admin/tag (the tag list) and /admin/tag/add, /edit/:id, /delete/:id.

#include "internal/mapper/tag.hpp"

#include <optional>

#include "internal/services/handler/admin/admin.hpp"
#include "internal/services/handler/admin/editor.hpp"
#include "internal/services/handler/admin/save.hpp"
#include "platform/http/integer.hpp"

namespace services::handler::admin {

namespace {

// Shown at the URL field when ReadPost finds another tag holding the posted URL.
constexpr std::string_view kDuplicateURL = "Тег с данным URL уже существует";

// The edit page with a form and its messages.
Error RenderEditor(Ctx& ctx, Posted<models::TagForm> page, bool isEdit) {
  view::Map data{
      {"form", view::FromRecord(std::move(page.form))},
      {"errors", view::ToValue(page.errors)},
      {"section", "tag"},
      {"title", isEdit ? "Редактирование тега" : "Добавление тега"},
  };
  return ctx.Render("admin/tag_edit", view::Value(std::move(data)), "admin/_layout");
}

Task<Error> ServeTagList(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto tags = co_await sp.GetTagRepository().GetAll(ctx.Context());
  if (!tags) co_return tags.error();
  view::Map data{{"tags", view::ToValue(mapper::ConvertTagModelsToDTO(*tags))}, {"section", "tag"}};
  co_return ctx.Render("admin/tag", view::Value(std::move(data)), "admin/_layout");
}

Task<Error> ServeTagAdd(const interfaces::IServiceProvider& sp, const FormChecker& checker, Ctx& ctx) {
  // The braces make an empty form without messages.
  if (ctx.Method() != "POST") co_return RenderEditor(ctx, {}, false);
  // Without an own ID, any stored tag holding the URL makes it taken. The form is built with
  // parentheses for the reason given at ReadPost.
  auto posted = co_await ReadPost(ctx, checker, sp.GetTagRepository(), std::nullopt, kDuplicateURL, models::TagForm());
  if (!posted) co_return posted.error();
  // Messages send the typed values back to the page, before any transaction.
  if (!posted->errors.empty()) co_return RenderEditor(ctx, std::move(*posted), false);
  // The captured references stay valid because this coroutine is suspended until Save is done.
  auto saved = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
    co_return co_await repositories.GetTagRepository().Add(ctx.Context(), mapper::ConvertTagFormToModel(posted->form));
  });
  if (saved) co_return saved;
  co_return ctx.Redirect("/admin/tag");
}

Task<Error> ServeTagEdit(const interfaces::IServiceProvider& sp, const FormChecker& checker, Ctx& ctx) {
  auto id = platform::http::ParseInt64(ctx.Param("id"));
  if (!id) co_return id.error();
  // Loaded for every method, so a tag that cannot be read ends the request before a post is
  // decoded.
  auto tag = co_await sp.GetTagRepository().GetByID(ctx.Context(), *id);
  if (!tag) co_return tag.error();
  // Both the form to show and the base for decoding a post: with "Go" and "go" stored, a post of
  // only the URL "golang" keeps the name "Go".
  models::TagForm stored{.ID = *id, .Tag = tag->Tag, .URL = tag->URL};

  if (ctx.Method() != "POST") co_return RenderEditor(ctx, {std::move(stored), {}}, true);
  // The tag's own ID exempts its current URL: tag 4 may post it unchanged, but a URL held by tag 9
  // gets the message.
  auto posted = co_await ReadPost(ctx, checker, sp.GetTagRepository(), *id, kDuplicateURL, std::move(stored));
  if (!posted) co_return posted.error();
  if (!posted->errors.empty()) co_return RenderEditor(ctx, std::move(*posted), true);
  auto saved = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
    auto& tags = repositories.GetTagRepository();
    co_return co_await tags.Update(ctx.Context(), mapper::ConvertTagFormToModel(posted->form));
  });
  // A failed save is returned as the request's error; the list is shown only after success.
  if (saved) co_return saved;
  co_return ctx.Redirect("/admin/tag");
}

// A POST deletes the tag inside Save; other methods show a confirmation page that also tells
// whether the tag is in use.
Task<Error> ServeTagDelete(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto id = platform::http::ParseInt64(ctx.Param("id"));
  if (!id) co_return id.error();
  auto tag = co_await sp.GetTagRepository().GetByID(ctx.Context(), *id);
  if (!tag) co_return tag.error();
  // The answer goes to the confirmation page; a failed query ends a POST as well.
  auto used = co_await sp.GetTagRepository().IsUsed(ctx.Context(), *id);
  if (!used) co_return used.error();

  if (ctx.Method() == "POST") {
    auto deleted = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
      co_return co_await repositories.GetTagRepository().Delete(ctx.Context(), *id);
    });
    if (deleted) co_return deleted;
    co_return ctx.Redirect("/admin/tag");
  }
  view::Map data{{"tag", tag->Tag}, {"used", *used}, {"section", "tag"}};
  co_return ctx.Render("admin/tag_delete", view::Value(std::move(data)), "admin/_layout");
}

}  // namespace

platform::http::Handler TagHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeTagList);
}

// Editors go through BindEditor, which adds the shared checker; the list and the deletion validate
// no form and use plain Bind.
platform::http::Handler AddTagHandler(const interfaces::IServiceProvider& sp) { return BindEditor(sp, ServeTagAdd); }

platform::http::Handler EditTagHandler(const interfaces::IServiceProvider& sp) { return BindEditor(sp, ServeTagEdit); }

platform::http::Handler DeleteTagHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeTagDelete);
}

}  // namespace services::handler::admin
