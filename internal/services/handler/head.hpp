#pragma once

#include <string>
#include <string_view>

#include "internal/interfaces/env.hpp"
#include "platform/view/value.hpp"

namespace services::handler {

// What the layout's head tells browsers, feed readers and search engines
// about one public page.
struct PageHead {
  std::string name;         // the article's title or the tag's name; empty for the main page
  std::string path;         // the page's stored address: "/", "/tag/php", "/article/go-1"
  std::string description;  // the meta description
  std::string image;        // as stored: a path on the site or an absolute address
  bool isArticle = false;
  std::string feedPath;  // the feed that belongs to the page
};

// The absolute address of a path on the site, or an absolute address as it stands.
std::string AbsoluteURL(const interfaces::IEnv& env, std::string_view pathOrURL);

// The address of a stored article or tag, its text percent-encoded as a link writes it.
std::string ArticlePath(std::string_view storedURL);
std::string TagPath(std::string_view storedURL);

// Adds the head's keys ("documentTitle", "canonicalURL", "metaDescription",
// "ogTitle", "ogType", "ogImage", "siteName", "feedURL", "isArticlePage") to a
// page's data.
void AddPageHead(platform::view::Map& data, const interfaces::IEnv& env, const PageHead& head);

// The address of page N of a list whose first page is firstPagePath.
std::string ListPagePath(std::string_view firstPagePath, std::size_t page);

}  // namespace services::handler
