#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/interfaces/service_provider.hpp"
#include "platform/http/ctx.hpp"

namespace services::handler {

// The names every page handler of this package is written with.
using platform::Error;
using platform::Result;
using platform::Task;
using platform::http::Ctx;
namespace view = platform::view;

// Which page a request asks for: the raw path parameter and the list page.
struct PageQuery {
  std::string param;
  std::size_t page = 1;
};

// A page's view data and the parameter as the database stores it, which may
// differ in letter case (and whatever else its collation ignores) from the
// one requested.
struct BuiltPage {
  std::string storedParam;
  platform::view::Map data;
};

// Builds a page's view data from the database.
using PageBuilder = platform::Task<platform::Result<BuiltPage>> (*)(const interfaces::IServiceProvider& sp,
                                                                    platform::http::Ctx& ctx, const PageQuery& query);

// How the cached data becomes the answer: a view rendered in "_layout", or,
// with a content type, the text under kDocumentKey sent as it stands.
struct PageAnswer {
  std::string_view view;
  std::string_view contentType;
};

inline constexpr std::string_view kDocumentKey = "document";

// Answers with the data cached under keyPrefix and the query, building and
// storing it first on a miss (a failed build stores nothing). Every spelling
// of a parameter that the database takes for the same one shares the entry of
// the stored spelling. With
// CACHE_HEADERS the answer carries an ETag of that stored data, and a request
// that already holds it gets 304 without a render.
platform::Task<platform::Error> ServeCachedPage(const interfaces::IServiceProvider& sp, platform::http::Ctx& ctx,
                                                std::string_view keyPrefix, PageQuery query, PageAnswer answer,
                                                PageBuilder build);

// The list page a request names: 1 without the route parameter "n", else n,
// which must be 2 or more since page 1 lives only at the plain address.
platform::Result<std::size_t> ListPageNumber(const platform::http::Ctx& ctx);
// The same rule for the page number's text, empty for page 1.
platform::Result<std::size_t> ListPageNumber(std::string_view text);

}  // namespace services::handler
