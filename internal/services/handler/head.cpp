// The head texts and the site addresses of the public pages.

#include "internal/services/handler/head.hpp"

#include <fmt/format.h>

#include "internal/services/handler/site.hpp"
#include "platform/view/html.hpp"

namespace services::handler {

namespace view = platform::view;

namespace {

// "/" and "?" inside a stored URL would change the address's structure.
std::string StoredSegment(std::string_view storedURL) {
  std::string segment;
  for (const char c : storedURL) {
    // "a/b?c" becomes "a%2Fb%3Fc". A "%" passes through unchanged, so an escape already in the
    // stored text is not escaped a second time here.
    if (c == '/' || c == '?' || c == '#') segment += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else segment += c;
  }
  return segment;
}

}  // namespace

std::string AbsoluteURL(const interfaces::IEnv& env, std::string_view pathOrURL) {
  if (pathOrURL.starts_with("http://") || pathOrURL.starts_with("https://")) return view::NormalizeURL(pathOrURL);
  if (pathOrURL.starts_with("//")) return "https:" + view::NormalizeURL(pathOrURL);
  const std::string path = pathOrURL.starts_with('/') ? std::string(pathOrURL) : "/" + std::string(pathOrURL);
  return SiteURL(env) + view::NormalizeURL(path);
}

std::string ArticlePath(std::string_view storedURL) { return "/article/" + StoredSegment(storedURL); }
std::string TagPath(std::string_view storedURL) { return "/tag/" + StoredSegment(storedURL); }

// Page 1 keeps the plain address, so a list has no "/page/1" link. For later pages a first path of
// "/" is dropped, giving "/page/2" and not "//page/2"; "/tag/php" gives "/tag/php/page/2".
std::string ListPagePath(std::string_view firstPagePath, std::size_t page) {
  if (page <= 1) return std::string(firstPagePath);
  return fmt::format("{}/page/{}", firstPagePath == "/" ? "" : firstPagePath, page);
}

void AddPageHead(view::Map& data, const interfaces::IEnv& env, const PageHead& head) {
  const std::string title = head.name.empty() ? std::string(kSiteTitle) : fmt::format("{} — {}", head.name, kSiteName);
  data.insert_or_assign("documentTitle", title);
  data.insert_or_assign("canonicalURL", AbsoluteURL(env, head.path));
  data.insert_or_assign("metaDescription", head.description);
  data.insert_or_assign("ogTitle", head.name.empty() ? std::string(kSiteTitle) : head.name);
  data.insert_or_assign("ogType", head.isArticle ? "article" : "website");
  // An empty image has to stay empty, because AbsoluteURL turns empty text into the address of the
  // site's root.
  data.insert_or_assign("ogImage", head.image.empty() ? std::string() : AbsoluteURL(env, head.image));
  data.insert_or_assign("siteName", std::string(kSiteName));
  data.insert_or_assign("feedURL", AbsoluteURL(env, head.feedPath));
  data.insert_or_assign("isArticlePage", head.isArticle);
}

}  // namespace services::handler
