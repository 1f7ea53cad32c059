#pragma once

#include "internal/interfaces/service_provider.hpp"
#include "internal/models/article.hpp"
#include "platform/http/ctx.hpp"

namespace services::handler {

// The view data of the page "article" for one article, whatever its state:
// the article, the head texts and the sidebar of the latest articles and the
// tags in use. The administration's previews show what the public page will.
platform::Task<platform::Result<platform::view::Map>> ArticlePageData(const interfaces::IServiceProvider& sp,
                                                                      platform::http::Ctx& ctx,
                                                                      const models::Article& found);

}  // namespace services::handler
