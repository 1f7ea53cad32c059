#include <optional>
#include <unordered_set>

#include "internal/mapper/article.hpp"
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

constexpr std::string_view kDuplicateURL = "Статья с данным URL уже существует";
constexpr std::string_view kURLErrorKey = "ArticleForm.URL";

// The edit page's data; form is absent for the methods that show no record.
view::Value EditorData(std::optional<models::ArticleForm> form, const ValidateErrors& errors,
                       const std::vector<dto::TagDTO>& tags, bool isEdit) {
  view::Map data{
      {"errors", view::ToValue(errors)},
      {"tags", view::ToValue(tags)},
      {"section", "article"},
      {"title", isEdit ? "Редактирование статьи" : "Добавление статьи"},
      {"show_apply", isEdit},
  };
  if (form) data.emplace("form", view::FromRecord(std::move(*form)));
  return data;
}

// Decodes and validates a posted article form; a non-empty map means it is shown again.
// ownID is the edited article's identifier, whose own URL is no conflict; a new
// article has none, so any article holding the URL is one. tagIDs gets each
// posted tag once, in the order of its first post.
Task<platform::Result<ValidateErrors>> ReadPostedForm(const interfaces::IServiceProvider& sp, Ctx& ctx,
                                                      const FormChecker& checker, std::optional<std::int64_t> ownID,
                                                      models::ArticleForm& form, std::vector<std::int64_t>& tagIDs) {
  if (auto err = platform::form::Decode(ctx.Header("Content-Type"), ctx.Body(), form)) co_return platform::Fail(err);

  auto checked = checker.Check(form);
  if (!checked) co_return platform::Fail(checked.error());
  ValidateErrors errors = std::move(*checked);

  auto sameURL = co_await sp.GetArticleRepository().GetByURL(ctx.Context(), form.URL);
  if (sameURL && (!ownID || sameURL->ID != *ownID)) errors[std::string(kURLErrorKey)] = kDuplicateURL;

  for (const auto& posted : form.Tags) {
    auto id = platform::http::ParseInt64(posted);
    if (!id) co_return platform::Fail(id.error());
    if (form.ActiveTags.emplace(*id, true).second) tagIDs.push_back(*id);
  }
  co_return errors;
}

Task<Error> ServeArticleList(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto articles = co_await sp.GetArticleRepository().GetAll(ctx.Context());
  if (!articles) co_return articles.error();
  auto dtos = mapper::ConvertArticleModelsToDTO(*articles);
  if (!dtos) co_return dtos.error();

  // The list tells published articles from drafts, which the view records
  // do not carry, and names each one's tags for the filter.
  std::map<std::int64_t, bool> published;
  std::map<std::int64_t, std::vector<std::string>> tagNames;
  std::int64_t publishedCount = 0;
  for (const auto& article : *articles) {
    published[article.ID] = article.IsActive;
    publishedCount += article.IsActive ? 1 : 0;
    auto tags = co_await sp.GetTagRepository().GetByArticleID(ctx.Context(), article.ID);
    if (!tags) co_return tags.error();
    auto& names = tagNames[article.ID];
    for (const auto& tag : *tags) names.push_back(tag.Tag);
  }
  auto allTags = co_await sp.GetTagRepository().GetAll(ctx.Context());
  if (!allTags) co_return allTags.error();

  view::Map data{
      {"articles", view::ToValue(*dtos)},
      {"published", view::ToValue(published)},
      {"tagNames", view::ToValue(tagNames)},
      {"tags", view::ToValue(mapper::ConvertTagModelsToDTO(*allTags))},
      {"publishedCount", publishedCount},
      {"draftCount", static_cast<std::int64_t>(articles->size()) - publishedCount},
      {"section", "article"},
  };
  co_return ctx.Render("admin/article", view::Value(std::move(data)), "admin/_layout");
}

Task<Error> ServeArticleDelete(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto id = platform::http::ParseInt64(ctx.Param("id"));
  if (!id) co_return id.error();
  auto article = co_await sp.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return article.error();

  if (ctx.Method() == "POST") {
    auto deleted = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
      if (auto err = co_await repositories.GetArticleTagRepository().DeleteByArticleID(ctx.Context(), *id))
        co_return err;
      co_return co_await repositories.GetArticleRepository().Delete(ctx.Context(), *id);
    });
    if (deleted) co_return deleted;
    co_return ctx.Redirect("/admin");
  }

  view::Map data{{"article", article->Title}, {"section", "article"}};
  co_return ctx.Render("admin/article_delete", view::Value(std::move(data)), "admin/_layout");
}

Task<Error> ServeArticleAdd(const interfaces::IServiceProvider& sp, const FormChecker& checker, Ctx& ctx) {
  ValidateErrors validateErrors;
  models::ArticleForm form;

  auto tags = co_await sp.GetTagRepository().GetAll(ctx.Context());
  if (!tags) co_return tags.error();
  const auto tagsDTO = mapper::ConvertTagModelsToDTO(*tags);

  if (ctx.Method() == "POST") {
    std::vector<std::int64_t> tagIDs;
    auto posted = co_await ReadPostedForm(sp, ctx, checker, std::nullopt, form, tagIDs);
    if (!posted) co_return posted.error();
    validateErrors = std::move(*posted);

    if (validateErrors.empty()) {
      auto saved = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
        auto& articles = repositories.GetArticleRepository();
        auto id = co_await articles.Add(ctx.Context(), mapper::ConvertArticleFormToModel(form));
        if (!id) co_return id.error();
        if (tagIDs.empty()) co_return Error{};
        co_return co_await repositories.GetArticleTagRepository().Add(ctx.Context(), *id, tagIDs);
      });
      if (saved) co_return saved;
      co_return ctx.Redirect("/admin");
    }
  }
  co_return ctx.Render("admin/article_edit", EditorData(std::move(form), validateErrors, tagsDTO, false),
                       "admin/_layout");
}

// The link changes of an edit: links to drop in stored order, links to add in posted order.
struct TagChanges {
  std::vector<std::int64_t> toAdd;
  std::vector<std::int64_t> toDelete;
};

TagChanges DiffTags(const std::vector<models::Tag>& articleTags, const std::vector<std::int64_t>& tagIDs,
                    const std::map<std::int64_t, bool>& activeTags) {
  TagChanges changes;
  std::unordered_set<std::int64_t> oldTagsMap;
  for (const auto& tag : articleTags) {
    oldTagsMap.insert(tag.ID);
    if (!activeTags.contains(tag.ID)) changes.toDelete.push_back(tag.ID);
  }
  for (auto id : tagIDs) {
    if (!oldTagsMap.contains(id)) changes.toAdd.push_back(id);
  }
  return changes;
}

Task<Error> ServeArticleEdit(const interfaces::IServiceProvider& sp, const FormChecker& checker, Ctx& ctx) {
  ValidateErrors validateErrors;

  auto id = platform::http::ParseInt64(ctx.Param("id"));
  if (!id) co_return id.error();
  auto article = co_await sp.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return article.error();
  auto articleTags = co_await sp.GetTagRepository().GetByArticleID(ctx.Context(), *id);
  if (!articleTags) co_return articleTags.error();
  auto tags = co_await sp.GetTagRepository().GetAll(ctx.Context());
  if (!tags) co_return tags.error();
  const auto tagsDTO = mapper::ConvertTagModelsToDTO(*tags);

  std::optional<models::ArticleForm> form;
  if (ctx.Method() == "GET") {
    auto stored = mapper::ConvertArticleModelToForm(*article, *articleTags);
    if (!stored) co_return stored.error();
    form = std::move(*stored);
  } else if (ctx.Method() == "POST") {
    form.emplace();
    form->ID = *id;
    std::vector<std::int64_t> tagIDs;
    auto posted = co_await ReadPostedForm(sp, ctx, checker, *id, *form, tagIDs);
    if (!posted) co_return posted.error();
    validateErrors = std::move(*posted);

    if (validateErrors.empty()) {
      const auto changes = DiffTags(*articleTags, tagIDs, form->ActiveTags);
      auto saved = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
        auto& links = repositories.GetArticleTagRepository();
        if (auto err = co_await repositories.GetArticleRepository().Update(ctx.Context(),
                                                                           mapper::ConvertArticleFormToModel(*form)))
          co_return err;
        if (!changes.toAdd.empty()) {
          if (auto err = co_await links.Add(ctx.Context(), *id, changes.toAdd)) co_return err;
        }
        if (changes.toDelete.empty()) co_return Error{};
        co_return co_await links.Delete(ctx.Context(), *id, changes.toDelete);
      });
      if (saved) co_return saved;

      const auto action = platform::form::FirstValue(ctx.Query(), ctx.Header("Content-Type"), ctx.Body(), "action");
      if (action.value_or("save") == "save") co_return ctx.Redirect("/admin");
    }
  }
  co_return ctx.Render("admin/article_edit", EditorData(std::move(form), validateErrors, tagsDTO, true),
                       "admin/_layout");
}

}  // namespace

platform::http::Handler ArticleHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeArticleList);
}

platform::http::Handler DeleteArticleHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeArticleDelete);
}

platform::http::Handler AddArticleHandler(const interfaces::IServiceProvider& sp) {
  return BindEditor(sp, ServeArticleAdd);
}

platform::http::Handler EditArticleHandler(const interfaces::IServiceProvider& sp) {
  return BindEditor(sp, ServeArticleEdit);
}

}  // namespace services::handler::admin
