/*
 * Answers OPTIONS itself with 204 and passes other methods on with the any-origin header set. Both
 * paths first merge names into Vary, keeping those already there. No after hook is set, so these
 * headers are written before later handlers run.
 */
#include "platform/http/cors.hpp"

#include <algorithm>
#include <initializer_list>
#include <ranges>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

// Compares whole trimmed tokens, so "Originator" does not count as "Origin".
bool Lists(std::string_view vary, std::string_view name) {
  for (auto token : vary | std::views::split(',')) {
    if (text::EqualFold(text::Trim(std::string_view(token.begin(), token.end()), text::kBlank), name)) return true;
  }
  return false;
}

// Adds each of names to the "Vary" field of the answer, once.
void AppendVary(Response& response, std::initializer_list<std::string_view> names) {
  // A copy, since Set removes the field that Get's view points into.
  std::string vary(response.headers.Get("Vary"));
  for (auto name : names) {
    if (Lists(vary, name)) continue;
    if (!vary.empty()) vary += ", ";
    vary += name;
  }
  response.headers.Set("Vary", std::move(vary));
}

}  // namespace

PlainStage Cors() {
  return {[](Ctx& ctx) -> std::optional<Error> {
    auto& response = ctx.Res();
    if (ctx.Method() != "OPTIONS") {
      AppendVary(response, {"Origin"});
      response.headers.Set("Access-Control-Allow-Origin", "*");
      return std::nullopt;
    }
    AppendVary(response, {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"});
    response.headers.Set("Access-Control-Allow-Origin", "*");
    response.headers.Set("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
    if (auto requested = ctx.Header("Access-Control-Request-Headers"); !requested.empty()) {
      response.headers.Set("Access-Control-Allow-Headers", std::string(requested));
    }
    response.status = 204;
    response.body = std::string();
    // An engaged optional holding no error ends the run here; std::nullopt would go on to
    // ctx.Next().
    return Error();
  }};
}

}  // namespace platform::http
