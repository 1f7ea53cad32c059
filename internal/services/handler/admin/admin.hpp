#pragma once

#include "internal/interfaces/service_provider.hpp"
#include "platform/http/ctx.hpp"

// The administration pages: articles and tags.
namespace services::handler::admin {

platform::http::Handler ArticleHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler DeleteArticleHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler AddArticleHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler EditArticleHandler(const interfaces::IServiceProvider& sp);

platform::http::Handler TagHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler AddTagHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler EditTagHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler DeleteTagHandler(const interfaces::IServiceProvider& sp);

}  // namespace services::handler::admin
