// GET /admin (the article list) and /admin/article/add, /edit/:id, /delete/:id.

#include "internal/mapper/article.hpp"

#include <optional>

#include "internal/mapper/tag.hpp"
#include "internal/services/handler/admin/admin.hpp"
#include "internal/services/handler/admin/editor.hpp"
#include "internal/services/handler/admin/save.hpp"
#include "internal/services/handler/admin/tag_changes.hpp"
#include "platform/form/form.hpp"
#include "platform/http/integer.hpp"

namespace services::handler::admin {

namespace {

// ReadPost files this under the form's URL key when another record holds the posted URL, so it
// reaches the editor like a validation message.
constexpr std::string_view kDuplicateURL = "Статья с данным URL уже существует";

// An article post: the form and its messages, and each posted tag once, in
// the order of its first post.
struct PostedArticle {
  Posted<models::ArticleForm> page;
  // Parsed from the form's textual Tags; DiffTags and the link insert rely on it holding no
  // repeats.
  std::vector<std::int64_t> tagIDs;
};

// The edit page; page is absent for the methods that show no record.
Error RenderEditor(Ctx& ctx, std::optional<Posted<models::ArticleForm>> page, const std::vector<models::Tag>& tags,
                   bool isEdit) {
  view::Map data{
      {"errors", view::ToValue(page ? page->errors : ValidateErrors{})},
      {"tags", view::ToValue(mapper::ConvertTagModelsToDTO(tags))},
      {"section", "article"},
      {"title", isEdit ? "Редактирование статьи" : "Добавление статьи"},
      {"show_apply", isEdit},
  };
  // Without a page the data has no form key at all, while errors is still present and empty.
  if (page) data.emplace("form", view::FromRecord(std::move(page->form)));
  return ctx.Render("admin/article_edit", view::Value(std::move(data)), "admin/_layout");
}

// Reads a post over an empty form of article ownID (none for a new one) as
// ReadPost does, and marks the posted tags in the form, which shows them
// checked again.
Task<platform::Result<PostedArticle>> ReadPostedArticle(const interfaces::IServiceProvider& sp,
                                                        const FormChecker& checker, Ctx& ctx,
                                                        std::optional<std::int64_t> ownID) {
  models::ArticleForm form;
  // Set before decoding, since a field the post leaves out keeps its value; 0 stands for an
  // article that has no row yet. No stored fields are loaded here, so the others start from the
  // form's defaults, unlike in the tag editor.
  form.ID = ownID.value_or(0);
  auto posted = co_await ReadPost(ctx, checker, sp.GetArticleRepository(), ownID, kDuplicateURL, std::move(form));
  // Only a failed decode or message setup ends here; validation messages and a taken URL travel on
  // in page.errors.
  if (!posted) co_return platform::Fail(posted.error());
  PostedArticle article{std::move(*posted), {}};
  // Bound to the form inside the result, after the move, so the marks go back to the caller with
  // it.
  auto& active = article.page.form.ActiveTags;
  for (const auto& tag : article.page.form.Tags) {
    auto id = platform::http::ParseInt64(tag);
    // A tag that is not an integer fails the whole request instead of becoming a message beside
    // the form.
    if (!id) co_return platform::Fail(id.error());
    // emplace reports whether the key is new: posted tags 7, 2, 7 give tagIDs {7, 2}, with 7 and 2
    // both marked.
    if (active.emplace(*id, true).second) article.tagIDs.push_back(*id);
  }
  co_return article;
}

// What the list shows beside the view records, which do not carry it: which
// articles are published, and each one's tag names for the filter (an
// article without tags has no entry).
struct ListMarks {
  // Drafts have an entry too, with the value false.
  std::map<std::int64_t, bool> published;
  std::map<std::int64_t, std::vector<std::string>> tagNames;
  std::int64_t publishedCount = 0;
};

ListMarks MarkArticles(const std::vector<models::Article>& articles, const std::vector<models::ArticleTagLink>& links) {
  ListMarks marks;
  for (const auto& article : articles) {
    marks.published[article.ID] = article.IsActive;
    marks.publishedCount += article.IsActive ? 1 : 0;
  }
  // The first link of an article creates its list; later ones append, so names keep the order of
  // the links.
  for (const auto& link : links) marks.tagNames[link.ArticleID].push_back(link.LinkedTag.Tag);
  return marks;
}

// Reads articles, links and tags one after another; the first error ends the request before
// anything is rendered.
Task<Error> ServeArticleList(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto articles = co_await sp.GetArticleRepository().GetAll(ctx.Context());
  if (!articles) co_return articles.error();
  auto dtos = mapper::ConvertArticleModelsToDTO(*articles);
  if (!dtos) co_return dtos.error();
  auto links = co_await sp.GetTagRepository().GetAllLinks(ctx.Context());
  if (!links) co_return links.error();
  auto allTags = co_await sp.GetTagRepository().GetAll(ctx.Context());
  if (!allTags) co_return allTags.error();

  const auto marks = MarkArticles(*articles, *links);
  // draftCount is what remains of the list: 10 articles with 7 published give 3 drafts.
  view::Map data{
      {"articles", view::ToValue(*dtos)},
      {"published", view::ToValue(marks.published)},
      {"tagNames", view::ToValue(marks.tagNames)},
      {"tags", view::ToValue(mapper::ConvertTagModelsToDTO(*allTags))},
      {"publishedCount", marks.publishedCount},
      {"draftCount", static_cast<std::int64_t>(articles->size()) - marks.publishedCount},
      {"section", "article"},
  };
  co_return ctx.Render("admin/article", view::Value(std::move(data)), "admin/_layout");
}

// A POST deletes; every other method only shows the confirmation page.
Task<Error> ServeArticleDelete(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  auto id = platform::http::ParseInt64(ctx.Param("id"));
  if (!id) co_return id.error();
  // Read for a POST as well, so an article that cannot be loaded ends the request before a
  // transaction is opened.
  auto article = co_await sp.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return article.error();

  if (ctx.Method() == "POST") {
    auto deleted = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
      // Links go before the article they refer to, so none is left pointing at a removed row. An
      // error here skips the second delete and is handed to the transaction.
      if (auto err = co_await repositories.GetArticleTagRepository().DeleteByArticleID(ctx.Context(), *id))
        co_return err;
      co_return co_await repositories.GetArticleRepository().Delete(ctx.Context(), *id);
    });
    // An Error converts to true when it holds a failure, so the redirect follows only a successful
    // save.
    if (deleted) co_return deleted;
    co_return ctx.Redirect("/admin");
  }

  view::Map data{{"article", article->Title}, {"section", "article"}};
  co_return ctx.Render("admin/article_delete", view::Value(std::move(data)), "admin/_layout");
}

Task<Error> ServeArticleAdd(const interfaces::IServiceProvider& sp, const FormChecker& checker, Ctx& ctx) {
  // Loaded before the method is looked at, because the tag choices are needed both for the blank
  // form and for a refused post.
  auto tags = co_await sp.GetTagRepository().GetAll(ctx.Context());
  if (!tags) co_return tags.error();
  if (ctx.Method() != "POST") co_return RenderEditor(ctx, Posted<models::ArticleForm>{}, *tags, false);

  auto posted = co_await ReadPostedArticle(sp, checker, ctx, std::nullopt);
  if (!posted) co_return posted.error();
  // A refused post is shown again with what was typed and its messages; no transaction is started.
  if (!posted->page.errors.empty()) co_return RenderEditor(ctx, std::move(posted->page), *tags, false);
  // The lambda captures by reference: this coroutine waits for Save, so posted and ctx outlive the
  // work.
  auto saved = co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
    auto& articles = repositories.GetArticleRepository();
    // The row comes first because its new id is what the links are stored under.
    auto id = co_await articles.Add(ctx.Context(), mapper::ConvertArticleFormToModel(posted->page.form));
    if (!id) co_return id.error();
    // An empty Error means success, so an article without tags is still saved.
    if (posted->tagIDs.empty()) co_return Error{};
    co_return co_await repositories.GetArticleTagRepository().Add(ctx.Context(), *id, posted->tagIDs);
  });
  if (saved) co_return saved;
  co_return ctx.Redirect("/admin");
}

// Stores an edit of article id: the article, then the links that changed.
Task<Error> StoreEdit(const interfaces::IServiceProvider& sp, const Ctx& ctx, std::int64_t id,
                      const PostedArticle& posted, const std::vector<models::Tag>& linked) {
  // With links 1 and 2 stored and 2 and 5 posted, toAdd is {5} and toDelete is {1}; link 2 is not
  // touched.
  const auto changes = DiffTags(linked, posted.tagIDs);
  co_return co_await Save(sp, ctx.Context(), [&](IRepositories& repositories) -> Task<Error> {
    auto& links = repositories.GetArticleTagRepository();
    auto article = mapper::ConvertArticleFormToModel(posted.page.form);
    if (auto err = co_await repositories.GetArticleRepository().Update(ctx.Context(), std::move(article))) {
      co_return err;
    }
    // Both link calls are skipped when their list is empty, so an edit that keeps the same tags
    // updates only the article.
    if (!changes.toAdd.empty()) {
      if (auto err = co_await links.Add(ctx.Context(), id, changes.toAdd)) co_return err;
    }
    if (changes.toDelete.empty()) co_return Error{};
    co_return co_await links.Delete(ctx.Context(), id, changes.toDelete);
  });
}

// The article, its tags and the full tag list are read for every method; then GET shows the stored
// record, POST checks and stores, and the rest get a page without a form.
Task<Error> ServeArticleEdit(const interfaces::IServiceProvider& sp, const FormChecker& checker, Ctx& ctx) {
  auto id = platform::http::ParseInt64(ctx.Param("id"));
  if (!id) co_return id.error();
  auto article = co_await sp.GetArticleRepository().GetByID(ctx.Context(), *id);
  if (!article) co_return article.error();
  // Serves twice: it fills the form on a GET and is the old side of the tag comparison on a POST.
  auto articleTags = co_await sp.GetTagRepository().GetByArticleID(ctx.Context(), *id);
  if (!articleTags) co_return articleTags.error();
  auto tags = co_await sp.GetTagRepository().GetAll(ctx.Context());
  if (!tags) co_return tags.error();

  if (ctx.Method() == "GET") {
    auto stored = mapper::ConvertArticleModelToForm(*article, *articleTags);
    if (!stored) co_return stored.error();
    co_return RenderEditor(ctx, Posted<models::ArticleForm>{std::move(*stored), {}}, *tags, true);
  }
  if (ctx.Method() != "POST") co_return RenderEditor(ctx, std::nullopt, *tags, true);

  // Passing the id lets the article keep its own URL without being told that it is taken.
  auto posted = co_await ReadPostedArticle(sp, checker, ctx, *id);
  if (!posted) co_return posted.error();
  if (posted->page.errors.empty()) {
    if (auto saved = co_await StoreEdit(sp, ctx, *id, *posted, *articleTags)) co_return saved;
    // Looked up apart from the form, and only after the edit was stored, as it merely decides
    // which page comes next.
    const auto action = platform::form::FirstValue(ctx.Query(), ctx.Header("Content-Type"), ctx.Body(), "action");
    // A missing action counts as "save" and leaves for the list; another value falls through and
    // keeps the editor open.
    if (action.value_or("save") == "save") co_return ctx.Redirect("/admin");
  }
  // Reached with messages after a refused post, or without them after a stored edit that stays on
  // the page; both show the posted values.
  co_return RenderEditor(ctx, std::move(posted->page), *tags, true);
}

}  // namespace

platform::http::Handler ArticleHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeArticleList);
}

platform::http::Handler DeleteArticleHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeArticleDelete);
}

// The returned handler keeps a reference to sp, so the provider must outlive it.
platform::http::Handler AddArticleHandler(const interfaces::IServiceProvider& sp) {
  return BindEditor(sp, ServeArticleAdd);
}

platform::http::Handler EditArticleHandler(const interfaces::IServiceProvider& sp) {
  return BindEditor(sp, ServeArticleEdit);
}

}  // namespace services::handler::admin
