/*
 * Picks what runs for a request by walking one table of stages and routes in the order they were
 * added. Registration turns prefixes and patterns into entries with a bit mask of methods. Walk
 * starts a Search at the first entry; plain stages run inline, while a stage with a handler or a
 * route takes over and resumes the walk at the next entry by calling ctx.Next(). The afters of
 * plain stages run as the walk unwinds. If nothing answers, the result is 404, or 405 with Allow
 * when the path has routes for other methods.
 */
#include "platform/http/router.hpp"

#include <algorithm>

#include "platform/http/errors.hpp"
#include "platform/http/integer.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

constexpr std::string_view kIntConstraint = "<int>";

std::uint16_t MethodBit(std::size_t index) { return static_cast<std::uint16_t>(1U << index); }

// A GET route answers HEAD as well.
std::uint16_t MethodMask(const Methods& methods) {
  std::uint16_t mask = 0;
  for (auto method : methods) {
    // A name missing from kMethods adds no bit, so an entry with only such names matches no
    // request.
    if (auto index = MethodIndex(method)) mask |= MethodBit(*index);
  }
  if (mask & MethodBit(*MethodIndex("GET"))) mask |= MethodBit(*MethodIndex("HEAD"));
  return mask;
}

// The size test keeps the root: "/a//" becomes "/a", but "//" becomes "/".
std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string JoinMethods(std::uint16_t mask) {
  std::string joined;
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (!(mask & MethodBit(i))) continue;
    if (!joined.empty()) joined += ", ";
    joined += kMethods[i];
  }
  return joined;
}

}  // namespace

std::optional<std::size_t> MethodIndex(std::string_view method) {
  auto found = std::ranges::find(kMethods, method);
  if (found == kMethods.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kMethods.begin());
}

std::string PreparePath(std::string_view path) { return text::LowerAscii(WithoutTrailingSlashes(path)); }

void Router::AddStage(const Methods& methods, std::string_view prefix, Handler stage) {
  AddStageEntry(methods, prefix, std::move(stage), {});
}

void Router::AddStage(const Methods& methods, std::string_view prefix, PlainStage stage) {
  AddStageEntry(methods, prefix, {}, std::move(stage));
}

void Router::AddStageEntry(const Methods& methods, std::string_view prefix, Handler stage, PlainStage plain) {
  std::string prepared = PreparePath(prefix);
  // An empty prefix matches every path, which is what a stage on the root means.
  if (prepared == "/") prepared.clear();
  entries_.push_back(Entry{MethodMask(methods), true, std::move(prepared), {}, std::move(stage), std::move(plain)});
}

void Router::AddRoute(const Methods& methods, std::string_view pattern, Handler handler) {
  std::string_view rest = WithoutTrailingSlashes(pattern);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<Segment> segments;
  // Cuts the pattern at its slashes: "/users/:id<int>/posts" becomes the literal "users", the
  // integer parameter "id" and the literal "posts". Literals are lowered, while parameter names
  // keep their case.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view text = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!text.starts_with(':')) {
      segments.push_back({Segment::Kind::kLiteral, PreparePath(text)});
    } else if (text.ends_with(kIntConstraint)) {
      // Drops the colon and the constraint: ":id<int>" has 8 characters, and 8 - 1 - 5 leaves the
      // 2 of "id".
      segments.push_back(
          {Segment::Kind::kIntParam, std::string(text.substr(1, text.size() - 1 - kIntConstraint.size()))});
    } else {
      segments.push_back({Segment::Kind::kParam, std::string(text.substr(1))});
    }
  }
  entries_.push_back(Entry{MethodMask(methods), false, {}, std::move(segments), std::move(handler), {}});
}

bool Router::MatchesPrefix(const Entry& stage, std::string_view path) {
  return text::StartsWithFold(path, stage.prefix);
}

bool Router::MatchesPattern(const Entry& route, std::string_view path, RouteParams* params) {
  if (!path.starts_with('/')) return false;
  if (route.segments.empty()) return path == "/";
  // Walks path and segments together, with begin at the start of the next path segment. For
  // "/users/42", 9 characters long, it goes from 1 to 7 to 10. The end of the path counts as a
  // slash, so a full match leaves begin at size + 1; a smaller value means the path has segments
  // left over.
  std::size_t begin = 1;
  for (const auto& segment : route.segments) {
    if (begin > path.size()) return false;
    std::size_t end = std::min(path.find('/', begin), path.size());
    std::string_view text = path.substr(begin, end - begin);
    if (segment.kind == Segment::Kind::kLiteral) {
      if (!text::EqualFold(text, segment.text)) return false;
    } else {
      if (text.empty()) return false;
      // Text that is no 64-bit integer fails the match instead of the request, so a later route
      // can still take the path.
      if (segment.kind == Segment::Kind::kIntParam && !ParseInt64(text)) return false;
      // Stores an offset and a length, not the text. They hold for the untrimmed path as well,
      // because only its end was cut.
      if (params != nullptr) params->push_back({segment.text, begin, text.size()});
    }
    begin = end + 1;
  }
  return begin == path.size() + 1;
}

std::uint16_t Router::MethodsOfOtherRoutes(std::string_view path, std::uint16_t except) const {
  std::uint16_t mask = 0;
  for (const auto& entry : entries_) {
    if (!entry.isStage && MatchesPattern(entry, path, nullptr)) mask |= entry.methods;
  }
  return static_cast<std::uint16_t>(mask & ~except);
}

// One walk through the table for one request; stages continue it through ctx.Next().
class Router::Search {
 public:
  Search(const Router& router, Ctx& ctx, std::uint16_t method, bool stopAtRoute)
      : router_(router),
        ctx_(ctx),
        method_(method),
        stopAtRoute_(stopAtRoute),
        path_(WithoutTrailingSlashes(ctx.Path())) {}

  // Plain stages run inline; the first other stage or route that matches
  // continues the walk through ctx.Next().
  Task<Error> From(std::size_t first) {
    const auto& entries = router_.entries_;
    std::size_t i = first;
    Error error;
    for (; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      if (!(entry.methods & method_)) continue;
      if (entry.isStage) {
        if (!MatchesPrefix(entry, path_)) continue;
        if (!entry.handler) {
          // A value ends the walk even if it holds a success, since the stage has then answered;
          // nullopt lets the walk go on.
          if (auto answered = entry.plain.before(ctx_)) {
            error = std::move(*answered);
            break;
          }
          continue;
        }
      } else {
        RouteParams params;
        if (!MatchesPattern(entry, path_, &params)) continue;
        // The caller only wants to know that a route would be reached: its handler does not run
        // and no parameters are set, but the afters below still do.
        if (stopAtRoute_) {
          error = kRouteReached;
          break;
        }
        routeMatched_ = true;
        ctx_.SetParams(params);
      }
      // The callback points at this Search, which lives in Walk's frame, so Walk clears it before
      // that frame ends.
      ctx_.SetNext([this, i] { return From(i + 1); });
      error = co_await entry.handler(ctx_);
      // Later entries have had their turn inside the handler, if it called Next(), so this level
      // must not go on to them.
      break;
    }
    if (i == entries.size()) error = RanOut();
    // Covers only the entries this level passed; a nested From has already done its own. With
    // plain stages at 0 and 2, a handler stage at 1 and a route at 3, the after of 2 runs before
    // the stage at 1 resumes, and that of 0 runs last. A plain stage that answered sits at i, so
    // its own after is left out.
    RunAfters(first, i, error);
    co_return error;
  }

 private:
  // The afters of the plain stages this walk passed in [first, end), last first.
  void RunAfters(std::size_t first, std::size_t end, Error& error) {
    const auto& entries = router_.entries_;
    for (std::size_t j = end; j-- > first;) {
      const Entry& entry = entries[j];
      // Repeats the tests of the walk, so an after runs only where its before ran.
      if (entry.isStage && !entry.handler && entry.plain.after && (entry.methods & method_) &&
          MatchesPrefix(entry, path_)) {
        entry.plain.after(ctx_, error);
      }
    }
  }

  Error RanOut() {
    // A route that matched and then called Next() with nothing left gives 404, not 405, because
    // the method was not the problem.
    if (routeMatched_) return NotFound();
    std::uint16_t allowed = router_.MethodsOfOtherRoutes(path_, method_);
    if (allowed == 0) return NotFound();
    ctx_.SetHeader("Allow", JoinMethods(allowed));
    return MethodNotAllowed();
  }

  const Router& router_;
  Ctx& ctx_;
  std::uint16_t method_;
  bool stopAtRoute_;
  std::string_view path_;  // the request's path without trailing slashes
  bool routeMatched_ = false;
};

Task<Error> Router::Walk(Ctx& ctx, bool stopAtRoute) const {
  auto index = MethodIndex(ctx.Method());
  // A method outside kMethods gets 404 before any stage has run.
  if (!index) co_return NotFound();
  Search search(*this, ctx, MethodBit(*index), stopAtRoute);
  Error result = co_await search.From(0);
  ctx.SetNext({});  // the search ends here; a later Next() finds nothing
  co_return result;
}

}  // namespace platform::http
