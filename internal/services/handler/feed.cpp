// GET /rss.xml, /tag/:tag/rss.xml, /sitemap.xml and /robots.txt.

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/helpers/datetime.hpp"
#include "internal/services/handler/cached_page.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/head.hpp"
#include "internal/services/handler/site.hpp"
#include "internal/services/handler/xml.hpp"
#include "platform/http/errors.hpp"
#include "platform/http/http_date.hpp"
#include "platform/sql/errors.hpp"
#include "platform/view/html.hpp"

namespace services::handler {

namespace {

// The limit for both the site's feed and a tag's feed.
constexpr std::size_t kFeedArticles = 20;
// A content type makes the page cache send the stored document as it stands, so no view is named.
constexpr PageAnswer kFeedAnswer{.view = {}, .contentType = "application/rss+xml; charset=utf-8"};
constexpr PageAnswer kSitemapAnswer{.view = {}, .contentType = "application/xml; charset=utf-8"};

// RFC 822 in UTC, as HTTP dates are written.
std::string FeedDate(helpers::DateTime time) {
  // The formatter takes whole seconds since 1970; floor drops the fraction, and does so towards
  // the past even for earlier times.
  return platform::http::FormatHttpDate(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

// Both paths are relative to the site; RenderFeed makes them absolute, as a feed is read away from
// it.
struct FeedChannel {
  std::string title;
  std::string path;      // the page the feed follows
  std::string feedPath;  // the feed itself
};

// An RSS 2.0 document of articles, newest first.
Result<std::string> RenderFeed(const interfaces::IEnv& env, const FeedChannel& channel,
                               const std::vector<models::Article>& articles) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\" "
      "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n";
  AppendXmlElement(xml, "title", channel.title);
  AppendXmlElement(xml, "link", AbsoluteURL(env, channel.path));
  AppendXmlElement(xml, "description", kSiteTitle);
  xml += "<language>ru</language>\n";
  xml += "<atom:link href=\"";
  AppendXmlEscaped(xml, AbsoluteURL(env, channel.feedPath));
  xml += "\" rel=\"self\" type=\"application/rss+xml\"/>\n";

  // Items are gathered apart so that the first one's date can still be added to the channel's
  // head, which comes before them. Without articles there is no lastBuildDate, and the channel is
  // simply empty.
  std::string items;
  for (const auto& article : articles) {
    const auto published = helpers::ParseDateTime(article.PublishTime);
    // One unreadable date fails the whole feed, and a failed build is not cached.
    if (!published) return platform::Fail(published.error());
    // The newest article is the last change the feed shows.
    if (items.empty()) AppendXmlElement(xml, "lastBuildDate", FeedDate(*published));
    const std::string link = AbsoluteURL(env, ArticlePath(article.URL));
    items += "<item>";
    AppendXmlElement(items, "title", article.Title);
    AppendXmlElement(items, "link", link);
    // The address doubles as the item's identity, so feed readers take an article whose URL
    // changes for a new one.
    items += "<guid isPermaLink=\"true\">";
    AppendXmlEscaped(items, link);
    items += "</guid>";
    AppendXmlElement(items, "pubDate", FeedDate(*published));
    // The preview is text, and a description is markup.
    AppendXmlElement(items, "description", view::EscapeHTML(article.PreviewText.String));
    // Unlike the preview, the article's text skips EscapeHTML, because this element carries
    // markup.
    AppendXmlElement(items, "content:encoded", article.Text);
    items += "</item>\n";
  }
  xml += items;
  xml += "</channel>\n</rss>\n";
  return xml;
}

// A document cached whole; storedParam as the page cache keys it.
BuiltPage Document(std::string storedParam, std::string text) {
  return BuiltPage{.storedParam = std::move(storedParam),
                   .data = view::Map{{std::string(kDocumentKey), std::move(text)}}};
}

// Takes the articles by value so that the chosen ones can be moved out with their full text
// instead of copied. They keep the order in which they came.
Result<BuiltPage> SiteFeed(const interfaces::IEnv& env, std::vector<models::Article> all) {
  std::vector<models::Article> published;
  for (auto& article : all) {
    // Only active articles count towards the limit: with three inactive ones among the first 23,
    // the feed holds the other 20.
    if (published.size() == kFeedArticles) break;
    if (article.IsActive) published.push_back(std::move(article));
  }
  auto xml = RenderFeed(env, {.title = std::string(kSiteTitle), .path = "/", .feedPath = "/rss.xml"}, published);
  if (!xml) return platform::Fail(xml.error());
  return Document("", std::move(*xml));
}

// The previews lack the text: it comes from one read of every article
// rather than one read per item.
Result<BuiltPage> TagFeed(const interfaces::IEnv& env, const models::Tag& tag,
                          const std::vector<models::ArticlePreview>& previews, std::vector<models::Article> all) {
  // The map points into the vector, so all must not grow or shrink while the map is in use.
  std::unordered_map<std::int64_t, models::Article*> byID;
  for (auto& article : all) byID.emplace(article.ID, &article);
  std::vector<models::Article> tagged;
  for (const auto& preview : previews) {
    if (tagged.size() == kFeedArticles) break;
    // The previews decide which articles appear and in what order. One whose article is not in the
    // full list, such as an article deleted between the two reads, is skipped and takes no place
    // in the limit. The move empties the article in all, so an ID may occur only once among the
    // previews.
    if (const auto found = byID.find(preview.ID); found != byID.end()) tagged.push_back(std::move(*found->second));
  }
  // Built from the stored URL, so the links in the cached feed do not depend on how the first
  // request spelled the tag.
  const std::string path = TagPath(tag.URL);
  auto xml = RenderFeed(
      env, {.title = fmt::format("{}: {}", kSiteName, tag.Tag), .path = path, .feedPath = path + "/rss.xml"}, tagged);
  if (!xml) return platform::Fail(xml.error());
  return Document(tag.URL, std::move(*xml));
}

Task<Result<BuiltPage>> BuildFeed(const interfaces::IServiceProvider& sp, Ctx& ctx, const PageQuery&) {
  auto all = co_await sp.GetArticleRepository().GetAll(ctx.Context());
  if (!all) co_return platform::Fail(all.error());
  co_return SiteFeed(sp.GetEnvService(), std::move(*all));
}

Task<Result<BuiltPage>> BuildTagFeed(const interfaces::IServiceProvider& sp, Ctx& ctx, const PageQuery& query) {
  // An unknown tag is a 404, but a known tag without articles still gets a feed, one with no
  // items.
  auto tag = co_await sp.GetTagRepository().GetByURL(ctx.Context(), query.param);
  if (!tag)
    co_return platform::Fail(tag.error().Is(platform::sql::ErrNoRows) ? platform::http::NotFound() : tag.error());
  auto previews = co_await sp.GetArticleRepository().GetPreviewByTagID(ctx.Context(), tag->ID);
  if (!previews) co_return platform::Fail(previews.error());
  auto all = co_await sp.GetArticleRepository().GetAll(ctx.Context());
  if (!all) co_return platform::Fail(all.error());
  co_return TagFeed(sp.GetEnvService(), *tag, *previews, std::move(*all));
}

void AppendSitemapURL(std::string& xml, const interfaces::IEnv& env, std::string_view path, std::string_view lastmod) {
  xml += "<url>";
  AppendXmlElement(xml, "loc", AbsoluteURL(env, path));
  // Tags are passed with an empty date and get no lastmod element.
  if (!lastmod.empty()) AppendXmlElement(xml, "lastmod", lastmod);
  xml += "</url>\n";
}

Result<BuiltPage> Sitemap(const interfaces::IEnv& env, const std::vector<models::ArticlePreview>& previews,
                          const std::vector<models::Tag>& tags) {
  // The article entries are gathered first because the home page's entry, which precedes them,
  // needs the newest date.
  std::string articles;
  std::string newest;
  for (const auto& preview : previews) {
    const auto published = helpers::ParseDateTime(preview.PublishTime);
    if (!published) return platform::Fail(published.error());
    const std::string lastmod = helpers::FormatDateISO(*published);
    // Takes the first preview's date and never compares, so it relies on the previews arriving
    // newest first. With no previews it stays empty, and the home page is listed without a date.
    if (newest.empty()) newest = lastmod;
    AppendSitemapURL(articles, env, ArticlePath(preview.URL), lastmod);
  }
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  AppendSitemapURL(xml, env, "/", newest);
  xml += articles;
  for (const auto& tag : tags) AppendSitemapURL(xml, env, TagPath(tag.URL), "");
  xml += "</urlset>\n";
  return Document("", std::move(xml));
}

Task<Result<BuiltPage>> BuildSitemap(const interfaces::IServiceProvider& sp, Ctx& ctx, const PageQuery&) {
  auto previews = co_await sp.GetArticleRepository().GetAllPreview(ctx.Context());
  if (!previews) co_return platform::Fail(previews.error());
  auto tags = co_await sp.GetTagRepository().GetAllUsed(ctx.Context());
  if (!tags) co_return platform::Fail(tags.error());
  co_return Sitemap(sp.GetEnvService(), *previews, *tags);
}

Task<Error> ServeFeed(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  // The empty query gives the key "rss", and the builder's empty storedParam gives the same one.
  // If the two differed, the page would be stored where no request looks and be built anew each
  // time.
  return ServeCachedPage(sp, ctx, "rss", PageQuery{}, kFeedAnswer, BuildFeed);
}

Task<Error> ServeTagFeed(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  // The prefix of its own keeps these documents apart from other entries for the same tag: the
  // feed of Go lies under "rss-taggo".
  return ServeCachedPage(sp, ctx, "rss-tag", PageQuery{std::string(ctx.Param("tag"))}, kFeedAnswer, BuildTagFeed);
}

Task<Error> ServeSitemap(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  return ServeCachedPage(sp, ctx, "sitemap", PageQuery{}, kSitemapAnswer, BuildSitemap);
}

}  // namespace

platform::http::Handler FeedHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeFeed);
}

platform::http::Handler TagFeedHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeTagFeed);
}

platform::http::Handler SitemapHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeSitemap);
}

// The text is put together once, when the handler is made, so it needs neither the page cache nor
// the environment on a request.
platform::http::Handler RobotsHandler(const interfaces::IServiceProvider& sp) {
  const std::string text =
      "User-agent: *\nDisallow: /admin\nSitemap: " + AbsoluteURL(sp.GetEnvService(), "/sitemap.xml") + "\n";
  // The text lives in the lambda, not in the coroutine's frame, so the handler must outlive the
  // tasks it returns.
  return [text](Ctx& ctx) -> Task<Error> {
    ctx.Send("text/plain; charset=utf-8", text);
    co_return Error();
  };
}

}  // namespace services::handler
