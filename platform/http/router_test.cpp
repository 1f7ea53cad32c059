/*
 * Checks the route table and the dispatch around it without a socket: DispatchOnce builds a Ctx
 * from a bare method and target, runs App::Dispatch on it and hands back the response. The test
 * handlers append marks to the body, so that the final text is a trace of what ran and in which
 * order, as in "all>admin>admin-root". Errors join the same trace through TraceError, the error
 * handler of most table tests. The later tests give handlers and error handlers that fail or throw
 * and look at the status, the body and the log lines that come out.
 */
#include "platform/http/router.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/context/run_sync.hpp"
#include "platform/http/app.hpp"

namespace platform::http {
namespace {

// Works only while the body holds text: std::get throws when the variant holds another kind, such
// as a file. The reference lets callers append in place.
std::string& BodyText(Ctx& ctx) { return std::get<std::string>(ctx.Res().body); }

// Writes its name and the route's parameters into the body and answers.
Handler Answer(std::string name, std::vector<std::string> params = {}) {
  // The coroutine reaches name and params through the lambda object, not through copies in its own
  // frame, so the handler has to outlive the call it started.
  return [name = std::move(name), params = std::move(params)](Ctx& ctx) -> Task<Error> {
    std::string text = name;
    // Parameters are asked for by the name written in the pattern; for tag and "/tag/MySQL" this
    // adds "(tag=MySQL)".
    for (const auto& param : params) text += "(" + param + "=" + std::string(ctx.Param(param)) + ")";
    BodyText(ctx) += text;
    co_return Error();
  };
}

// Writes its name into the body and passes on.
Handler PassOn(std::string name) {
  return [name = std::move(name)](Ctx& ctx) -> Task<Error> {
    BodyText(ctx) += name + ">";
    // Next() resumes the search after this entry. Handing its result back lets a 404 or 405 from
    // further on reach the error handler.
    co_return co_await ctx.Next();
  };
}

// Appends instead of replacing, so the marks of the stages that ran stay in front of the error.
// The empty Error says that the error has been dealt with; returning a failure here would end in a
// 500.
Task<Error> TraceError(Ctx& ctx, const Error& error) {
  BodyText(ctx) += "error(" + std::to_string(error.Code()) + " " + error.Text() + ")";
  co_return Error();
}

Config WithErrorHandler(ErrorHandler errorHandler) {
  Config config;
  config.errorHandler = std::move(errorHandler);
  return config;
}

Response DispatchOnce(App& app, std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(path);
  Ctx ctx(std::move(request), nullptr);
  RunSync(app.Dispatch(ctx));
  // Copies the response out, since ctx ends with this function.
  return ctx.Res();
}

// One application whose table the routing tests share. Entries are tried in the order they are
// added, so moving a line in the constructor changes the expected traces.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : app_(WithErrorHandler(TraceError)) {
    // Added first and matching every path, so each trace that reaches the table begins with
    // "all>".
    app_.Use(kAllMethods, "/", PassOn("all"));
    app_.Add(kGetHead, "/", Answer("root"));
    // Names GET alone, yet the cases expect HEAD to be answered here too and to appear in "Allow".
    app_.Add({"GET"}, "/tag/:tag", Answer("tag", {"tag"}));
    app_.Add({"PATCH"}, "/tag/:tag", Answer("tag-patch"));
    // The parameter keeps its capitals: paths are compared in lower case, but "ID" is looked up as
    // written.
    app_.Add(kAllMethods, "/article/edit/:ID<int>", Answer("edit", {"ID"}));
    // Listed in the opposite order to the expected "POST, DELETE", which shows that "Allow" does
    // not follow the order given here.
    app_.Add({"DELETE", "POST"}, "/post-only", Answer("post-only"));
    // A route may pass on as a stage does; the search then goes on to the next entry with the same
    // pattern.
    app_.Add(kGetHead, "/twice", PassOn("first"));
    app_.Add(kGetHead, "/twice", Answer("second"));
    app_.Add(kGetHead, "/passes-on", PassOn("passes-on"));
    // A GET that ran the route above and passed on ends in 404, not 405, although this route
    // matches its path.
    app_.Add({"POST"}, "/passes-on", Answer("post"));
    app_.Use(kAllMethods, "/blocked", Answer("blocked"));
    app_.Add(kGetHead, "/blocked/page", Answer("never"));
    // The prefix is compared by characters, not by segments, so "/administrator" runs this stage
    // as well.
    app_.Use(kAllMethods, "/admin", PassOn("admin"));
    // The group puts "/admin" in front of its patterns; its "/" is therefore "/admin" itself.
    auto admin = app_.MakeGroup("/admin");
    admin.Add(kGetHead, "/", Answer("admin-root"));
    admin.Add(kGetHead, "/tag", Answer("admin-tag"));
    admin.Add({"POST"}, "/tag", Answer("admin-tag-post"));
    admin.Use(kAllMethods, "/late/", PassOn("late"));
    admin.Add(kGetHead, "/late/x", Answer("late-x"));
  }

  App app_;
};

TEST_F(RouterTest, RoutesByMethodAndPreparedPath) {
  struct Case {
    std::string method, path, body;
  };
  // Matching ignores letter case and trailing slashes, but parameters come from the original path:
  // "/TAG/MySQL/" gives "MySQL", and "%D0%B0" stays undecoded. An <int> takes one optional sign
  // and the signed 64-bit range: 9223372036854775807 matches, while one more is no match and ends
  // in 404.
  const std::vector<Case> cases = {
      {"GET", "/", "all>root"},
      {"HEAD", "/", "all>root"},
      {"GET", "//", "all>root"},
      {"GET", "/tag/MySQL", "all>tag(tag=MySQL)"},
      {"GET", "/TAG/MySQL/", "all>tag(tag=MySQL)"},
      {"HEAD", "/tag/php//", "all>tag(tag=php)"},
      {"GET", "/tag/%D0%B0", "all>tag(tag=%D0%B0)"},
      {"GET", "/tag/", "all>error(404 Not Found)"},
      {"GET", "/tag", "all>error(404 Not Found)"},
      {"GET", "/tag/a/b", "all>error(404 Not Found)"},
      {"GET", "/tag//b", "all>error(404 Not Found)"},
      {"GET", "/nowhere", "all>error(404 Not Found)"},
      {"POST", "/article/edit/5", "all>edit(ID=5)"},
      {"GET", "/article/edit/+5", "all>edit(ID=+5)"},
      {"GET", "/article/edit/-5", "all>edit(ID=-5)"},
      {"GET", "/article/edit/9223372036854775807", "all>edit(ID=9223372036854775807)"},
      {"GET", "/article/edit/-9223372036854775808", "all>edit(ID=-9223372036854775808)"},
      {"GET", "/article/edit/9223372036854775808", "all>error(404 Not Found)"},
      {"GET", "/article/edit/-9223372036854775809", "all>error(404 Not Found)"},
      {"GET", "/article/edit/abc", "all>error(404 Not Found)"},
      {"GET", "/article/edit/5a", "all>error(404 Not Found)"},
      {"GET", "/article/edit/+-5", "all>error(404 Not Found)"},
      {"GET", "/article/edit/+", "all>error(404 Not Found)"},
      {"GET", "/article/edit/ 5", "all>error(404 Not Found)"},
      {"GET", "/twice", "all>first>second"},
      {"GET", "/passes-on", "all>passes-on>error(404 Not Found)"},
      {"GET", "/blocked/page", "all>blocked"},
      {"GET", "/admin", "all>admin>admin-root"},
      {"GET", "/ADMIN/", "all>admin>admin-root"},
      {"GET", "/admin/tag", "all>admin>admin-tag"},
      {"GET", "/Admin/Tag/", "all>admin>admin-tag"},
      {"POST", "/admin/tag", "all>admin>admin-tag-post"},
      {"GET", "/administrator", "all>admin>error(404 Not Found)"},
      {"GET", "/admin/late/x", "all>admin>late>late-x"},
      {"GET", "/admin/tag/x", "all>admin>error(404 Not Found)"},
  };
  for (const auto& c : cases) {
    Response response = DispatchOnce(app_, c.method, c.path);
    EXPECT_EQ(std::get<std::string>(response.body), c.body) << c.method << " " << c.path;
    // "Allow" belongs to the 405 answer; none of these cases may carry it, not even a 404.
    EXPECT_FALSE(response.headers.Has("Allow")) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, OtherMethodsOfAMatchingRouteGiveMethodNotAllowed) {
  struct Case {
    std::string method, path, allow;
  };
  // The list is gathered from all routes that match the path: for "/tag/x" GET and HEAD come from
  // one entry and PATCH from another.
  const std::vector<Case> cases = {
      {"POST", "/", "GET, HEAD"},
      {"PUT", "/tag/x", "GET, HEAD, PATCH"},
      {"GET", "/post-only", "POST, DELETE"},
      {"HEAD", "/post-only", "POST, DELETE"},
      {"DELETE", "/admin/tag", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    Response response = DispatchOnce(app_, c.method, c.path);
    EXPECT_EQ(response.headers.Get("Allow"), c.allow) << c.method << " " << c.path;
    // Compares the end alone, because the stages in front leave different marks: "all>" for most
    // paths, "all>admin>" for "/admin/tag".
    EXPECT_TRUE(std::get<std::string>(response.body).ends_with("error(405 Method Not Allowed)"))
        << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, MethodOutsideTheNineIsRefusedBeforeAnyRoute) {
  // The comparison is exact: lower case, a trailing space and an empty method all fail. The body
  // shows neither "all>" nor "error(", so no stage and no error handler ran.
  for (std::string method : {"PROPFIND", "get", "Get", "", "GET "}) {
    Response response = DispatchOnce(app_, method, "/");
    EXPECT_EQ(response.status, 400) << method;
    EXPECT_EQ(std::get<std::string>(response.body), "Invalid http method") << method;
  }
}

// A plain stage that writes its name on the way in and "<" and its name on
// the way out; with answers set it answers instead of passing on.
PlainStage Plain(const std::string& name, bool answers = false) {
  return {[name, answers](Ctx& ctx) -> std::optional<Error> {
            BodyText(ctx) += name + (answers ? "" : ">");
            // An optional holding an empty Error means "answered", while nullopt means "go on";
            // the two must not be mixed up.
            if (answers) return Error();
            return std::nullopt;
          },
          [name](Ctx& ctx, Error&) { BodyText(ctx) += "<" + name; }};
}

TEST(PlainStageTest, RunsInlineBetweenOtherStagesWithItsAfterOnceTheRestAnswered) {
  App app(WithErrorHandler(TraceError));
  // Two plain stages with a coroutine stage between them: the after-steps have to nest across it,
  // last in, first out.
  app.Use(kAllMethods, "/", Plain("p1"));
  app.Use(kAllMethods, "/", PassOn("c"));
  app.Use(kAllMethods, "/", Plain("p2"));
  // The stage that answers does not run its own after-step: the trace has "stop" but no "<stop",
  // while p2 and p1 before it still get theirs.
  app.Use(kAllMethods, "/stop", Plain("stop", true));
  app.Add(kGetHead, "/", Answer("root"));
  app.Add(kGetHead, "/stop/x", Answer("never"));
  app.MakeGroup("/g").Use(kAllMethods, "/", Plain("as-handler"));  // through ctx.Next()
  app.Add(kGetHead, "/g/x", Answer("gx"));
  struct Case {
    std::string path, body;
  };
  // For "/nowhere" the after-steps stand before "error(": they run before the error handler is
  // called.
  const std::vector<Case> cases = {
      {"/", "p1>c>p2>root<p2<p1"},
      {"/stop/x", "p1>c>p2>stop<p2<p1"},
      {"/nowhere", "p1>c>p2><p2<p1error(404 Not Found)"},
      {"/g/x", "p1>c>p2>as-handler>gx<as-handler<p2<p1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::get<std::string>(DispatchOnce(app, "GET", c.path).body), c.body) << c.path;
  }
}

TEST(PreparePathTest, LowersAsciiAndDropsTrailingSlashes) {
  EXPECT_EQ(PreparePath("/"), "/");
  EXPECT_EQ(PreparePath("///"), "/");
  // The Cyrillic capital stays as it is, since lowering covers ASCII letters alone.
  EXPECT_EQ(PreparePath("/A/Б/"), "/a/Б");
  // Escapes are not decoded, but their hex letters are lowered like other letters.
  EXPECT_EQ(PreparePath("/%D0%B0"), "/%d0%b0");
}

TEST(DispatchTest, HandlerErrorReachesTheErrorHandlerUnchanged) {
  const Error failure("storage down");
  Error seen;
  App app(WithErrorHandler([&seen](Ctx&, const Error& error) -> Task<Error> {
    seen = error;
    co_return Error();
  }));
  // Capturing by reference is enough, because DispatchOnce finishes before failure leaves scope.
  app.Add(kGetHead, "/", [&failure](Ctx&) -> Task<Error> { co_return failure; });
  DispatchOnce(app, "GET", "/");
  EXPECT_TRUE(seen.Is(failure));
}

TEST(DispatchTest, FailingErrorHandlerGivesInternalServerError) {
  struct Case {
    std::string name;
    ErrorHandler errorHandler;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"returns an error", [](Ctx&, const Error&) -> Task<Error> { co_return Error("mail down"); },
       "Internal Server Error"},
      {"keeps its body",
       [](Ctx& ctx, const Error&) -> Task<Error> {
         // A body set before the failure is kept, although the status becomes 500.
         ctx.SetBody("partial page");
         co_return Error("mail down");
       },
       "partial page"},
      {"throws", [](Ctx&, const Error&) -> Task<Error> { throw std::runtime_error("boom"); }, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    App app(WithErrorHandler(c.errorHandler));
    // No route matches, so the 404 is what brings the error handler into play.
    Response response = DispatchOnce(app, "GET", "/missing");
    EXPECT_EQ(response.status, 500) << c.name;
    EXPECT_EQ(std::get<std::string>(response.body), c.body) << c.name;
  }
}

TEST(DispatchTest, ThrowingHandlerGivesInternalServerError) {
  App app(Config{});
  app.Add(kGetHead, "/", [](Ctx& ctx) -> Task<Error> {
    // Set before the throw to show that a half-made response is dropped and not merged into the
    // 500.
    ctx.SetHeader("X-Half", "done");
    throw std::runtime_error("boom");
  });
  Response response = DispatchOnce(app, "GET", "/");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(std::get<std::string>(response.body), "Internal Server Error");
  EXPECT_FALSE(response.headers.Has("X-Half"));
}

// The log lines written while dispatch runs, without their time stamps.
std::vector<std::string> LoggedLines(const std::function<void()>& dispatch) {
  ::testing::internal::CaptureStderr();
  dispatch();
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // Measured from a sample stamp of 20 characters, the space after the time included; each
  // captured line must begin with one.
  constexpr std::size_t kStamp = std::string_view("2024/01/02 03:04:05 ").size();
  // Walks from one newline to the next; text after the last newline is not a finished line and is
  // left out.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start + kStamp, end - start - kStamp));
  }
  return lines;
}

TEST(DispatchTest, AnExceptionThatNoStageCaughtIsLoggedOnceWithItsRouteOrPath) {
  App app(WithErrorHandler([](Ctx& ctx, const Error&) -> Task<Error> {
    // Throws a plain string, which the log shows as its text with the quotes escaped.
    if (ctx.Path() == "/missing") throw std::string("mail \"server\" gone");
    co_return Error();
  }));
  // An int carries no text, so the log says "unknown exception". The stage throws before a route
  // is reached, hence the line names the path and not a pattern.
  app.Use(kAllMethods, "/staged", [](Ctx&) -> Task<Error> { throw 42; });
  app.Add({"POST"}, "/staged/page", Answer("never"));
  // The newline in the message is logged as an escape, which keeps one event on one line.
  app.Add(kGetHead, "/tag/:tag", [](Ctx&) -> Task<Error> { throw std::runtime_error("no tag\nhere"); });
  struct Case {
    std::string method, path, line;
  };
  const Case cases[] = {
      {"GET", "/tag/go", R"(uncaught exception: GET /tag/:tag: "no tag\nhere")"},
      {"POST", "/staged/page", R"(uncaught exception: POST path "/staged/page": "unknown exception")"},
      {"GET", "/missing", R"(error handler threw: GET path "/missing": "mail \"server\" gone")"},
  };
  for (const auto& c : cases) {
    Response response;
    const auto lines = LoggedLines([&] { response = DispatchOnce(app, c.method, c.path); });
    EXPECT_EQ(response.status, 500) << c.path;
    // Comparing the whole list also proves that nothing was logged twice.
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.path;
  }
}

TEST(DispatchTest, WithoutErrorHandlerHttpErrorsShowTheirCodeAndOthersHideTheirText) {
  App app(Config{});
  // The text of an error without an HTTP code may hold private details, so the client must get the
  // general text instead.
  app.Add(kGetHead, "/secret", [](Ctx&) -> Task<Error> { co_return Error("password=hunter2"); });
  Response missing = DispatchOnce(app, "GET", "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(std::get<std::string>(missing.body), "Not Found");
  Response failed = DispatchOnce(app, "GET", "/secret");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(std::get<std::string>(failed.body), "Internal Server Error");
}

}  // namespace
}  // namespace platform::http
