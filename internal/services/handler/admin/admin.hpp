#pragma once

#include "internal/interfaces/service_provider.hpp"
#include "platform/http/ctx.hpp"

// The administration pages: articles, tags, previews and uploads.
namespace services::handler::admin {

platform::http::Handler ArticleHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler DeleteArticleHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler AddArticleHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler EditArticleHandler(const interfaces::IServiceProvider& sp);

// The public article page of a stored article in any state, and of the
// editor's unsaved form.
platform::http::Handler StoredPreviewHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler LivePreviewHandler(const interfaces::IServiceProvider& sp);

// Stores one uploaded image and answers with its public address.
platform::http::Handler UploadHandler(const interfaces::IServiceProvider& sp);

platform::http::Handler TagHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler AddTagHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler EditTagHandler(const interfaces::IServiceProvider& sp);
platform::http::Handler DeleteTagHandler(const interfaces::IServiceProvider& sp);

}  // namespace services::handler::admin
