#pragma once

#include "internal/interfaces/service_provider.hpp"
#include "platform/http/ctx.hpp"

// The public pages: main page, tag page, article page, search; their feeds,
// the sitemap and robots.txt. The list pages also serve "/page/:n".
namespace services::handler {

platform::http::Handler MainPageHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler TagHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler ArticleHandler(const interfaces::IServiceProvider& sp);
// Answers from the search index, never from the page cache or the database.
platform::http::Handler SearchHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler FeedHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler TagFeedHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler SitemapHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler RobotsHandler(const interfaces::IServiceProvider& sp);

}  // namespace services::handler
