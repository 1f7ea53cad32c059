// GET / and /page/:n: the published articles, newest first.

#include <fmt/format.h>

#include "internal/mapper/article.hpp"
#include "internal/services/handler/cached_page.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/head.hpp"
#include "internal/services/handler/list_page.hpp"
#include "internal/services/handler/site.hpp"

namespace services::handler {

namespace {

constexpr PageAnswer kMainPageAnswer{.view = "index", .contentType = {}};

// The view data of list page n; the work that needs no database stays out
// of the coroutine.
Result<BuiltPage> MainPageData(const interfaces::IEnv& env, std::vector<models::ArticlePreview> all,
                               const std::vector<models::ArticleTagLink>& links, std::size_t n) {
  // Cutting comes first, so a page number past the end fails here, and only the previews of one
  // page are converted below.
  auto page = CutListPage(std::move(all), env.GetPageSize(), n, "/");
  if (!page) return platform::Fail(page.error());
  auto articles = mapper::ConvertArticlePreviewModelsToDTO(page->previews);
  if (!articles) return platform::Fail(articles.error());
  // The tags must be attached before view::ToValue builds the "articles" value from the cards.
  AttachCardTags(*articles, links);

  view::Map data{
      {"headTitle", std::string(kSiteTitle)},
      {"headDescription", "список статей"},
      {"headKeywords", "Велнорик, программист, PHP, Go, Golang, программирование, статьи, блог"},
      {"pageTitle", "Список статей"},
      {"articles", view::ToValue(*articles)},
      {"pager", page->pager},
  };
  // Page 1 passes an empty name, which AddPageHead turns into the full site title; page 2 gets
  // "Список статей, страница 2 — Морвалин". The image is that of the first card on this page, and
  // the empty check guards front().
  AddPageHead(data, env,
              {.name = n > 1 ? fmt::format("Список статей, страница {}", n) : std::string(),
               .path = ListPagePath("/", n),
               .description = "список статей",
               .image = articles->empty() ? std::string() : articles->front().Image,
               .isArticle = false,
               .feedPath = "/rss.xml"});
  return BuiltPage{.storedParam = "", .data = std::move(data)};
}

// Loads the previews of the whole list and the tag links of all published articles, whichever page
// is asked for; MainPageData then cuts out the one page. The first query that fails ends the build
// with its error, and so does a page number that the cut rejects.
Task<Result<BuiltPage>> BuildMainPage(const interfaces::IServiceProvider& sp, Ctx& ctx, const PageQuery& query) {
  auto previews = co_await sp.GetArticleRepository().GetAllPreview(ctx.Context());
  if (!previews) co_return platform::Fail(previews.error());
  auto links = co_await sp.GetTagRepository().GetLinksOfPublished(ctx.Context());
  if (!links) co_return platform::Fail(links.error());
  co_return MainPageData(sp.GetEnvService(), std::move(*previews), *links, query.page);
}

// A page number that ListPageNumber rejects is answered at once, before ServeCachedPage is
// reached. The query's param keeps its default, as this address has no parameter besides the page
// number. BuildMainPage is handed over as the function that makes the page's data.
Task<Error> ServeMainPage(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  const auto page = ListPageNumber(ctx);
  if (!page) co_return page.error();
  PageQuery query;
  query.page = *page;
  co_return co_await ServeCachedPage(sp, ctx, "all-preview-articles", std::move(query), kMainPageAnswer, BuildMainPage);
}

}  // namespace

platform::http::Handler MainPageHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeMainPage);
}

}  // namespace services::handler
