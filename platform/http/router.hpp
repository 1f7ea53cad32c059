#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/http/app.hpp"
#include "platform/http/ctx.hpp"

namespace platform::http {

// The position of method among kMethods, or nothing when it is not exactly one of them.
std::optional<std::size_t> MethodIndex(std::string_view method);

// The form of a path that routes match against: ASCII letters in lower case and
// no trailing slashes, unless the path is "/" alone. Byte offsets are kept, so
// a segment of the prepared path is found at the same place in the original.
std::string PreparePath(std::string_view path);

// What RouteHead returns when the request reaches a route.
inline const Error kRouteReached("route reached");

// The route table: stages and routes, tried in the order they were added.
class Router {
 public:
  // A stage matches every prepared path that begins with prefix; "" and "/" match every path.
  void AddStage(const Methods& methods, std::string_view prefix, Handler stage);
  void AddStage(const Methods& methods, std::string_view prefix, PlainStage stage);
  // A route matches the whole prepared path against pattern.
  void AddRoute(const Methods& methods, std::string_view pattern, Handler handler);

  // Runs the first matching stage or route for ctx's request; a stage's
  // ctx.Next() resumes the search after it. When the search runs out the
  // result is the method-not-allowed error (with "Allow" set) or not-found.
  Task<Error> Route(Ctx& ctx) const { return Walk(ctx, false); }
  // Runs the stages that ctx's request reaches, as Route does, but stops where
  // a route would run and returns kRouteReached: a request whose body has not
  // been read goes this far first, so that a stage may refuse it unread.
  Task<Error> RouteHead(Ctx& ctx) const { return Walk(ctx, true); }

 private:
  struct Segment {
    enum class Kind { kLiteral, kParam, kIntParam };
    Kind kind;
    std::string text;  // the prepared literal, or the parameter's name as written
  };
  struct Entry {
    std::uint16_t methods;  // one bit per position in kMethods
    bool isStage;
    std::string prefix;             // stages: the prepared prefix, empty for every path
    std::vector<Segment> segments;  // routes: the pattern's segments after the leading "/"
    Handler handler;                // empty for a plain stage
    PlainStage plain;
  };
  class Search;

  // Both take the path without its trailing slashes and compare its letters
  // as the prepared form would, without making that form.
  static bool MatchesPrefix(const Entry& stage, std::string_view path);
  static bool MatchesPattern(const Entry& route, std::string_view path, RouteParams* params);
  void AddStageEntry(const Methods& methods, std::string_view prefix, Handler stage, PlainStage plain);
  Task<Error> Walk(Ctx& ctx, bool stopAtRoute) const;
  std::uint16_t MethodsOfOtherRoutes(std::string_view path, std::uint16_t except) const;

  std::vector<Entry> entries_;
};

}  // namespace platform::http
