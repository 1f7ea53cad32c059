#include "internal/services/handler/cached_page.hpp"

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "platform/http/errors.hpp"
#include "platform/http/integer.hpp"
#include "platform/text/text.hpp"

namespace services::handler {

namespace {

constexpr std::string_view kVersionKey = "pageVersion";

// Every build of any page gets a version of its own: the data behind a
// version never changes, so it is a strong ETag without hashing the page.
// The start time keeps versions of an earlier process from matching.
std::string NextPageVersion() {
  static const auto started = std::chrono::system_clock::now().time_since_epoch().count();
  static std::atomic<std::uint64_t> builds = 0;
  return fmt::format("\"{:x}-{:x}\"", started, builds.fetch_add(1, std::memory_order_relaxed) + 1);
}

view::Value Versioned(view::Map data) {
  data.insert_or_assign(std::string(kVersionKey), NextPageVersion());
  return data;
}

std::string_view TextAt(const view::Value& data, std::string_view key) {
  const auto* map = data.AsMap();
  if (!map) return {};
  const auto found = map->find(key);
  if (found == map->end()) return {};
  return found->second.AsText().value_or(std::string_view());
}

// If-None-Match holds "*" or a list of entity tags, weak ones compared by
// their opaque part.
bool HoldsVersion(std::string_view ifNoneMatch, std::string_view version) {
  while (!ifNoneMatch.empty()) {
    const auto comma = ifNoneMatch.find(',');
    auto tag = ifNoneMatch.substr(0, comma);
    ifNoneMatch = comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
    while (tag.starts_with(' ') || tag.starts_with('\t')) tag.remove_prefix(1);
    while (tag.ends_with(' ') || tag.ends_with('\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == version) return true;
  }
  return false;
}

void SetValidators(platform::http::Ctx& ctx, std::string_view version) {
  ctx.SetHeader("ETag", std::string(version));
  ctx.SetHeader("Cache-Control", "no-cache");
}

// The database ignores letter case in the parameter, so the key does too:
// a request that differs from the stored spelling only in ASCII case is a hit.
// Written into key, so that a buffer kept between requests is reused.
void CacheKey(std::string& key, std::string_view keyPrefix, std::string_view param, std::size_t page) {
  key.assign(keyPrefix);
  key.append(param);
  platform::text::LowerAsciiInPlace(key);
  if (page > 1) fmt::format_to(std::back_inserter(key), "/page/{}", page);
}

platform::Error Answer(const interfaces::IServiceProvider& sp, platform::http::Ctx& ctx, const view::Value& data,
                       PageAnswer answer) {
  const bool conditional = sp.GetEnvService().IsCacheHeadersEnabled();
  const auto version = TextAt(data, kVersionKey);
  if (conditional && HoldsVersion(ctx.Header("If-None-Match"), version)) {
    SetValidators(ctx, version);
    ctx.Status(304);
    return platform::Error();
  }
  platform::Error error;
  if (answer.contentType.empty()) error = ctx.Render(answer.view, data, "_layout");
  else ctx.Send(std::string(answer.contentType), std::string(TextAt(data, kDocumentKey)));
  // An error page must never be kept under the version of the page it replaced.
  if (conditional && !error) SetValidators(ctx, version);
  return error;
}

// A miss: builds the page, stores it and answers with it. A coroutine of its
// own, so that the frame of a hit stays small enough for Asio to reuse.
platform::Task<platform::Error> BuildAndAnswer(const interfaces::IServiceProvider& sp, platform::http::Ctx& ctx,
                                               std::string_view keyPrefix, const PageQuery& query, PageAnswer answer,
                                               PageBuilder build) {
  auto built = co_await build(sp, ctx, query);
  if (!built) co_return built.error();
  const view::Value data = Versioned(std::move(built->data));
  // Under the stored spelling, so that no other spelling adds an entry.
  std::string key;
  CacheKey(key, keyPrefix, built->storedParam, query.page);
  sp.GetCacheService().Set(std::move(key), data);
  co_return Answer(sp, ctx, data, answer);
}

}  // namespace

platform::Task<platform::Error> ServeCachedPage(const interfaces::IServiceProvider& sp, platform::http::Ctx& ctx,
                                                std::string_view keyPrefix, PageQuery query, PageAnswer answer,
                                                PageBuilder build) {
  {
    auto& cache = sp.GetCacheService();
    // The look-up allocates nothing once the thread's buffer has grown, and
    // nothing suspends while the buffer or the lease is in use.
    thread_local std::string key;
    CacheKey(key, keyPrefix, query.param, query.page);
    // Held for the answer only: what the cache drops meanwhile waits for it.
    const auto lease = cache.Borrow();
    if (const view::Value* data = cache.Get(lease, key)) co_return Answer(sp, ctx, *data, answer);
  }
  co_return co_await BuildAndAnswer(sp, ctx, keyPrefix, query, answer, build);
}

platform::Result<std::size_t> ListPageNumber(const platform::http::Ctx& ctx) { return ListPageNumber(ctx.Param("n")); }

platform::Result<std::size_t> ListPageNumber(std::string_view text) {
  if (text.empty()) return 1;
  const auto number = platform::http::ParseInt64(text);
  if (!number || *number < 2) return platform::Fail(platform::http::NotFound());
  return static_cast<std::size_t>(*number);
}

}  // namespace services::handler
