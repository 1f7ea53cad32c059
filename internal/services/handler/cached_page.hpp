#pragma once

#include <string>
#include <string_view>

#include "internal/interfaces/service_provider.hpp"
#include "platform/http/ctx.hpp"

namespace services::handler {

// Builds a page's view data from the database; param is the raw path parameter.
using PageBuilder = platform::Task<platform::Result<platform::view::Value>> (*)(
    const interfaces::IServiceProvider& sp, platform::http::Ctx& ctx, const std::string& param);

// Renders viewName in "_layout" with the view data cached under keyPrefix and
// param, building and storing it first on a miss. A failed build stores nothing.
platform::Task<platform::Error> RenderCachedPage(const interfaces::IServiceProvider& sp, platform::http::Ctx& ctx,
                                                 std::string_view keyPrefix, std::string param,
                                                 std::string_view viewName, PageBuilder build);

}  // namespace services::handler
