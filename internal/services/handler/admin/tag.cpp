#include <optional>

#include "internal/mapper/tag.hpp"
#include "internal/services/handler/admin/admin.hpp"
#include "internal/services/handler/admin/editor.hpp"
#include "internal/services/handler/admin/save.hpp"
#include "platform/form/form.hpp"
#include "platform/http/integer.hpp"

namespace services::handler::admin {

namespace {

using interfaces::IRepositories;
using platform::Error;
using platform::Task;
using platform::http::Ctx;
namespace view = platform::view;

constexpr std::string_view kDuplicateURL = "Тег с данным URL уже существует";
constexpr std::string_view kURLErrorKey = "TagForm.URL";

view::Value EditorData(models::TagForm form, const ValidateErrors& errors, bool isEdit) {
  return view::Map{
      {"form", view::FromRecord(std::move(form))},
      {"errors", view::ToValue(errors)},
      {"section", "tag"},
      {"title", isEdit ? "Редактирование тега" : "Добавление тега"},
  };
}

// Decodes a post over the form and validates it. ownID is the edited tag's
// identifier, whose own URL is no conflict; a new tag has none.
Task<platform::Result<ValidateErrors>> ReadPostedForm(const interfaces::IServiceProvider& sp, Ctx& ctx,
                                                      const FormChecker& checker, std::optional<std::int64_t> ownID,
                                                      models::TagForm& form) {
  if (auto err = platform::form::Decode(ctx.Header("Content-Type"), ctx.Body(), form)) co_return platform::Fail(err);

  auto checked = checker.Check(form);
  if (!checked) co_return platform::Fail(checked.error());
  ValidateErrors errors = std::move(*checked);

  auto sameURL = co_await sp.GetTagRepository().GetByURL(ctx.Context(), form.URL);
  if (sameURL && (!ownID || sameURL->ID != *ownID)) errors[std::string(kURLErrorKey)] = kDuplicateURL;
  co_return errors;
}

Task<Error> ServeTagList(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto tags = co_await sp.GetTagRepository().GetAll(ctx.Context());
  if (!tags) co_return tags.error();
  view::Map data{{"tags", view::ToValue(mapper::ConvertTagModelsToDTO(*tags))}, {"section", "tag"}};
  co_return ctx.Render("admin/tag", view::Value(std::move(data)), "admin/_layout");
}

Task<Error> ServeTagAdd(const interfaces::IServiceProvider& sp, const FormChecker& checker, Ctx& ctx) {
  models::TagForm form;
  ValidateErrors validateErrors;

  if (ctx.Method() == "POST") {
    auto posted = co_await ReadPostedForm(sp, ctx, checker, std::nullopt, form);
    if (!posted) co_return posted.error();
    validateErrors = std::move(*posted);
    if (validateErrors.empty()) {
      auto saved = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
        co_return co_await repositories.GetTagRepository().Add(ctx.Context(), mapper::ConvertTagFormToModel(form));
      });
      if (saved) co_return saved;
      co_return ctx.Redirect("/admin/tag");
    }
  }
  co_return ctx.Render("admin/tag_edit", EditorData(std::move(form), validateErrors, false), "admin/_layout");
}

Task<Error> ServeTagEdit(const interfaces::IServiceProvider& sp, const FormChecker& checker, Ctx& ctx) {
  ValidateErrors validateErrors;

  auto id = platform::http::ParseInt64(ctx.Param("id"));
  if (!id) co_return id.error();
  auto tag = co_await sp.GetTagRepository().GetByID(ctx.Context(), *id);
  if (!tag) co_return tag.error();
  models::TagForm form{.ID = *id, .Tag = tag->Tag, .URL = tag->URL};

  if (ctx.Method() == "POST") {
    auto posted = co_await ReadPostedForm(sp, ctx, checker, *id, form);
    if (!posted) co_return posted.error();
    validateErrors = std::move(*posted);
    if (validateErrors.empty()) {
      auto saved = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
        co_return co_await repositories.GetTagRepository().Update(ctx.Context(), mapper::ConvertTagFormToModel(form));
      });
      if (saved) co_return saved;
      co_return ctx.Redirect("/admin/tag");
    }
  }
  co_return ctx.Render("admin/tag_edit", EditorData(std::move(form), validateErrors, true), "admin/_layout");
}

Task<Error> ServeTagDelete(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto id = platform::http::ParseInt64(ctx.Param("id"));
  if (!id) co_return id.error();
  auto tag = co_await sp.GetTagRepository().GetByID(ctx.Context(), *id);
  if (!tag) co_return tag.error();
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

platform::http::Handler AddTagHandler(const interfaces::IServiceProvider& sp) {
  return BindEditor(sp, ServeTagAdd);
}

platform::http::Handler EditTagHandler(const interfaces::IServiceProvider& sp) {
  return BindEditor(sp, ServeTagEdit);
}

platform::http::Handler DeleteTagHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeTagDelete);
}

}  // namespace services::handler::admin
