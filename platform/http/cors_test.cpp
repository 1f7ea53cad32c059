/*
 * Runs the stage on hand-made contexts and checks the headers, status and error it leaves. A
 * NextSpy attached as the continuation counts whether the request was passed on. The cases cover
 * both branches of the stage, and Vary fields that were set before it ran.
 */
#include "platform/http/cors.hpp"

#include <gtest/gtest.h>

#include "platform/http/stage_test_support.hpp"

namespace platform::http {
namespace {

using testing::MakeCtx;
using testing::NextSpy;
using testing::RunStage;

TEST(Cors, OtherMethodsGetTheOriginHeadersAndPassOn) {
  for (std::string method : {"GET", "HEAD", "POST", "DELETE"}) {
    auto ctx = MakeCtx(method, "/tag/php");
    NextSpy next;
    next.Attach(ctx);
    EXPECT_FALSE(RunStage(Cors(), ctx)) << method;
    EXPECT_EQ(next.calls, 1) << method;
    EXPECT_EQ(ctx.Res().headers.Get("Vary"), "Origin") << method;
    EXPECT_EQ(ctx.Res().headers.Get("Access-Control-Allow-Origin"), "*") << method;
    EXPECT_FALSE(ctx.Res().headers.Has("Access-Control-Allow-Methods")) << method;
  }
}

// With no after hook, the error from ctx.Next() is returned as it came.
TEST(Cors, ErrorOfLaterRoutesComesBackUnchanged) {
  auto ctx = MakeCtx("GET", "/");
  NextSpy next{.calls = 0, .next = Error::Http(404, "Not Found")};
  next.Attach(ctx);
  EXPECT_TRUE(RunStage(Cors(), ctx).Is(next.next));
}

TEST(Cors, VaryIsJoinedWithoutRepeatingNames) {
  struct Case {
    std::string before;
    std::string after;
  };
  // An absent name is appended after ", ", while a listed one leaves the text as it was, spelling
  // and spacing included. "Accept,Origin ,Cookie" needs the blank trimmed to match, and
  // "Originator" must not match as a prefix.
  for (const auto& [before, after] : std::vector<Case>{
           {"Accept-Encoding", "Accept-Encoding, Origin"},
           {"Origin", "Origin"},
           {"accept, origin", "accept, origin"},
           {"Accept,Origin ,Cookie", "Accept,Origin ,Cookie"},
           {"Originator", "Originator, Origin"},
       }) {
    auto ctx = MakeCtx("GET", "/");
    ctx.SetHeader("Vary", before);
    NextSpy next;
    next.Attach(ctx);
    RunStage(Cors(), ctx);
    EXPECT_EQ(ctx.Res().headers.Get("Vary"), after) << before;
    EXPECT_EQ(ctx.Res().headers.Count("Vary"), 1u);
  }
}

TEST(Cors, OptionsIsAnsweredWith204AndNeverPassesOn) {
  auto ctx =
      MakeCtx("OPTIONS", "/admin",
              {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "content-type, x-token"}});
  // Origin is already listed, so just the two request field names are appended to it.
  ctx.SetHeader("Vary", "Origin");
  NextSpy next;
  next.Attach(ctx);

  EXPECT_FALSE(RunStage(Cors(), ctx));
  EXPECT_EQ(next.calls, 0);
  const auto& headers = ctx.Res().headers;
  EXPECT_EQ(ctx.Res().status, 204);
  EXPECT_EQ(testing::BodyText(ctx), "");
  EXPECT_EQ(headers.Get("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_EQ(headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(headers.Get("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  // The requested list comes back as sent, not checked against a list of its own.
  EXPECT_EQ(headers.Get("Access-Control-Allow-Headers"), "content-type, x-token");
  EXPECT_FALSE(headers.Has("Access-Control-Max-Age"));
  EXPECT_FALSE(headers.Has("Access-Control-Allow-Credentials"));
}

TEST(Cors, OptionsWithoutPreflightHeadersAllowsNoHeaders) {
  auto ctx = MakeCtx("OPTIONS", "/anything");
  // No continuation is attached: had the stage passed on, ctx.Next() would have returned a 404
  // error.
  EXPECT_FALSE(RunStage(Cors(), ctx));
  EXPECT_EQ(ctx.Res().status, 204);
  // Header gives an empty view for an absent field, so the stage leaves this one out rather than
  // setting it empty.
  EXPECT_FALSE(ctx.Res().headers.Has("Access-Control-Allow-Headers"));
  EXPECT_EQ(ctx.Res().headers.Get("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
}

}  // namespace
}  // namespace platform::http
