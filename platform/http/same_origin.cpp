/*
 * Builds a stage that either answers 403 or passes on: the method is looked at first, then the
 * fetch header, and only without that the origin against the host.
 */
#include "platform/http/same_origin.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

bool IsUnsafe(std::string_view method) {
  constexpr std::array<std::string_view, 4> kUnsafe = {"POST", "PUT", "DELETE", "PATCH"};
  return std::ranges::find(kUnsafe, method) != kUnsafe.end();
}

// host[:port] of an origin such as "https://example.com:8080", or empty
// for "null" and anything else without a host.
std::string_view OriginHost(std::string_view origin) {
  const auto schemeEnd = origin.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  return origin.substr(schemeEnd + 3);
}

bool IsCrossSite(const Ctx& ctx) {
  // When present, this header decides alone: "same-origin" and "none" pass without a look at
  // "Origin".
  if (auto site = ctx.Header("Sec-Fetch-Site"); !site.empty()) {
    return text::EqualFold(site, "cross-site") || text::EqualFold(site, "same-site");
  }
  const auto origin = ctx.Header("Origin");
  if (origin.empty()) return false;
  const auto host = OriginHost(origin);
  // The port takes part in the comparison, so blog.example:9090 is another site than
  // blog.example:8080; letter case does not matter.
  return host.empty() || !text::EqualFold(host, ctx.Header("Host"));
}

}  // namespace

Handler SameOriginGuard() {
  return [](Ctx& ctx) -> Task<Error> {
    if (IsUnsafe(ctx.Method()) && IsCrossSite(ctx)) {
      ctx.Status(403);
      ctx.Send("text/plain; charset=utf-8", "Forbidden");
      co_return Error();
    }
    co_return co_await ctx.Next();
  };
}

}  // namespace platform::http
