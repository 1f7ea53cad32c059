// GET /tag/:tag and /tag/:tag/page/:n: the published articles of one tag.

#include <fmt/format.h>

#include "internal/mapper/article.hpp"
#include "internal/services/handler/cached_page.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/head.hpp"
#include "internal/services/handler/list_page.hpp"
#include "internal/services/handler/site.hpp"
#include "platform/http/errors.hpp"
#include "platform/sql/errors.hpp"
#include "platform/view/html.hpp"

namespace services::handler {

namespace {

constexpr PageAnswer kTagPageAnswer{.view = "tag", .contentType = {}};

// The view data of list page n of the tag's articles.
Result<BuiltPage> TagPageData(const interfaces::IEnv& env, const models::Tag& tag,
                              std::vector<models::ArticlePreview> all, const std::vector<models::ArticleTagLink>& links,
                              std::size_t n) {
  // Built from the stored URL, not from the request's text. The pager, the canonical address and
  // the feed address all derive from it: "/tag/php" leads to "/tag/php/page/2" and
  // "/tag/php/rss.xml".
  const std::string path = TagPath(tag.URL);
  // A tag without published articles still has its page 1, with no cards and no pager; page 2 of
  // it is not found.
  auto page = CutListPage(std::move(all), env.GetPageSize(), n, path);
  if (!page) return platform::Fail(page.error());
  auto articles = mapper::ConvertArticlePreviewModelsToDTO(page->previews);
  if (!articles) return platform::Fail(articles.error());
  // The links cover all published articles and their tags, so a card shows its other tags too, not
  // just the one this page is about.
  AttachCardTags(*articles, links);

  view::Map data{
      {"headTitle", std::string(kSiteTitle)},
      {"headDescription", "статьи с тегом " + tag.Tag},
      {"headKeywords", "программирование, статьи, блог, " + tag.Tag},
      // The page title is markup; the name inside it is text.
      {"pageTitle", "Тег<br>" + view::EscapeHTML(tag.Tag)},
      {"articles", view::ToValue(*articles)},
      {"pager", page->pager},
  };
  // The name here is the bare tag text, without the markup and escaping that "pageTitle" needs.
  // Page 2 of the tag "Go" is titled "Go, страница 2 — Морвалин", while page 1 has no number.
  AddPageHead(data, env,
              {.name = n > 1 ? fmt::format("{}, страница {}", tag.Tag, n) : tag.Tag,
               .path = ListPagePath(path, n),
               .description = "статьи с тегом " + tag.Tag,
               .image = articles->empty() ? std::string() : articles->front().Image,
               .isArticle = false,
               .feedPath = path + "/rss.xml"});
  // Reports the address as the database holds it, which is the same text the links above were
  // built from.
  return BuiltPage{.storedParam = tag.URL, .data = std::move(data)};
}

// The tag is looked up first, because the previews are selected by its ID and an unknown tag
// should end the work before the other two queries run.
Task<Result<BuiltPage>> BuildTagPage(const interfaces::IServiceProvider& sp, Ctx& ctx, const PageQuery& query) {
  auto tag = co_await sp.GetTagRepository().GetByURL(ctx.Context(), query.param);
  // Only a lookup without a row becomes "not found". Any other error is passed on unchanged, so a
  // database failure is not reported as a missing page.
  if (!tag)
    co_return platform::Fail(tag.error().Is(platform::sql::ErrNoRows) ? platform::http::NotFound() : tag.error());
  auto previews = co_await sp.GetArticleRepository().GetPreviewByTagID(ctx.Context(), tag->ID);
  if (!previews) co_return platform::Fail(previews.error());
  auto links = co_await sp.GetTagRepository().GetLinksOfPublished(ctx.Context());
  if (!links) co_return platform::Fail(links.error());
  co_return TagPageData(sp.GetEnvService(), *tag, std::move(*previews), *links, query.page);
}

// The page number is checked before the tag is read, so a bad number is answered without a lookup.
// Whether the tag exists is decided later, in BuildTagPage.
Task<Error> ServeTagPage(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  const auto page = ListPageNumber(ctx);
  if (!page) co_return page.error();
  PageQuery query;
  query.param = ctx.Param("tag");
  query.page = *page;
  co_return co_await ServeCachedPage(sp, ctx, "tag", std::move(query), kTagPageAnswer, BuildTagPage);
}

}  // namespace

platform::http::Handler TagHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeTagPage);
}

}  // namespace services::handler
