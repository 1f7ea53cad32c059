/*
 * Runs the BasicAuth guard on hand-made requests, with a spy in place of the guarded route that
 * counts how often the guard passes on. The table tests build a new guard for each row, so no
 * failure count carries over. The throttling and logging tests keep one guard across many
 * requests, because its count of failures per address lives inside the handler. They depend on the
 * order of the attempts and on the real clock.
 */
#include "platform/http/basic_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/stage_test_support.hpp"

namespace platform::http {
namespace {

using testing::BodyText;
using testing::MakeCtx;
using testing::NextSpy;
using testing::RunStage;

struct AuthCase {
  std::string name;
  std::string authorization;  // empty: no header
  bool passes;
};

// The parser compares the first five characters without regard to case and skips the sixth unseen,
// which is why an underscore passes in place of the space.
TEST(BasicAuth, OnlyTheRightCredentialsPass) {
  // "admin:s3cret" is YWRtaW46czNjcmV0
  const std::vector<AuthCase> cases = {
      {"right credentials", "Basic YWRtaW46czNjcmV0", true},
      {"lower-case scheme", "basic YWRtaW46czNjcmV0", true},
      {"any sixth character", "BASIC_YWRtaW46czNjcmV0", true},
      {"wrong password", "Basic YWRtaW46czNjcmV1", false},       // admin:s3creu
      {"password prefix", "Basic YWRtaW46czNjcmU=", false},      // admin:s3cre
      {"password longer", "Basic YWRtaW46czNjcmV0MQ==", false},  // admin:s3cret1
      {"wrong user", "Basic QWRtaW46czNjcmV0", false},           // Admin:s3cret
      {"unpadded base64", "Basic YWRtaW46czNjcmV0MQ", false},
      {"no colon", "Basic YWRtaW4=", false},  // admin
      {"not base64", "Basic YWRt!W46czNjcmV0", false},
      {"padding inside", "Basic YW==aW46czNjcmV0", false},
      {"other scheme", "Bearer YWRtaW46czNjcmV0", false},
      {"scheme alone", "Basic", false},
      {"six characters", "Basic ", false},
      {"no header", "", false},
  };
  for (const auto& [name, authorization, passes] : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    auto ctx = MakeCtx("POST", "/admin/tag/add", headers);
    NextSpy next;
    next.Attach(ctx);

    // A shared guard would count the failures of all rows together, and the sixth bad login from
    // one address would get 429 instead of 401. The empty writer keeps the refusals out of the
    // real log.
    EXPECT_FALSE(RunStage(BasicAuth("admin", "s3cret", [](std::string_view) {}), ctx)) << name;
    EXPECT_EQ(next.calls, passes ? 1 : 0) << name;
    if (passes) {
      EXPECT_FALSE(ctx.Res().headers.Has("WWW-Authenticate")) << name;
    } else {
      EXPECT_EQ(ctx.Res().status, 401) << name;
      EXPECT_EQ(ctx.Res().headers.Get("WWW-Authenticate"), "basic realm=Restricted") << name;
      EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "text/plain; charset=utf-8") << name;
      EXPECT_EQ(BodyText(ctx), "Unauthorized") << name;
    }
  }
}

// The user ends at the first colon, so a later one belongs to the password. For "admin:" the colon
// is the last character and the password comes out empty, which matches only a guard whose
// password is empty too.
TEST(BasicAuth, SplitsAtTheFirstColonAndComparesWholePasswords) {
  struct Case {
    std::string password;
    std::string authorization;
    bool passes;
  };
  for (const auto& [password, authorization, passes] : std::vector<Case>{
           {"s3c:ret", "Basic YWRtaW46czNjOnJldA==", true},  // admin:s3c:ret
           {"", "Basic YWRtaW46", true},                     // admin:
           {"", "Basic YWRtaW46eA==", false},                // admin:x
       }) {
    auto ctx = MakeCtx("GET", "/admin", {{"Authorization", authorization}});
    NextSpy next;
    next.Attach(ctx);
    RunStage(BasicAuth("admin", password), ctx);
    EXPECT_EQ(next.calls, passes ? 1 : 0) << authorization;
  }
}

// After a right login the guard returns whatever the next handler returned, so a 404 from the
// route must arrive unchanged.
TEST(BasicAuth, ErrorOfTheGuardedRouteComesBack) {
  auto ctx = MakeCtx("GET", "/admin/article/edit/abc", {{"Authorization", "Basic YWRtaW46czNjcmV0"}});
  NextSpy next{.calls = 0, .next = Error::Http(404, "Not Found")};
  next.Attach(ctx);
  EXPECT_TRUE(RunStage(BasicAuth("admin", "s3cret"), ctx).Is(next.next));
}

// One request from address through stage, with the Authorization header
// given (none when empty); the status it got, or 0 when it passed.
int Try(const Handler& stage, const std::string& address, const std::string& authorization) {
  Request request;
  request.method = "GET";
  request.target = "/admin";
  if (!authorization.empty()) request.headers.Add("Authorization", authorization);
  // The throttle counts failures by this address, so it has to be set before the request moves
  // into the context.
  request.remoteAddress = address;
  Ctx ctx(std::move(request), nullptr);
  NextSpy next;
  next.Attach(ctx);
  // A refusal is a finished answer, not an error: the guard fills in the response and returns an
  // empty Error.
  EXPECT_FALSE(RunStage(stage, ctx));
  if (next.calls == 1) return 0;
  if (ctx.Res().status == 429) {
    // The wait is rounded up to whole seconds, so even a fraction of a second left reads as 1 and
    // never as 0.
    EXPECT_THAT(ctx.Res().headers.Get("Retry-After"), ::testing::MatchesRegex("[1-9][0-9]*"));
    EXPECT_EQ(BodyText(ctx), "Too Many Requests");
  }
  return ctx.Res().status;
}

const std::string kRight = "Basic YWRtaW46czNjcmV0";  // admin:s3cret
const std::string kWrong = "Basic YWRtaW46czNjcmV1";  // admin:s3creu

// The refusal lines a guard wrote, each ended by a newline.
struct LogLines {
  std::string text;
  // The writer keeps a pointer to this object, which must therefore outlive the guard; the tests
  // declare it first.
  LogWriter Writer() {
    return [this](std::string_view line) { (text += line) += '\n'; };
  }
};

TEST(BasicAuth, AnAddressThatKeepsFailingWaitsAndOthersDoNot) {
  LogLines lines;
  const Handler stage = BasicAuth("admin", "s3cret", lines.Writer());
  // The fifth attempt still gets 401, because the wait is checked before the credentials and only
  // starts once that failure is counted.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Try(stage, "10.0.0.1", kWrong), 401) << i;
  // This and the next two attempts must fall within the 10 s wait that the fifth failure began.
  EXPECT_EQ(Try(stage, "10.0.0.1", kWrong), 429);
  EXPECT_EQ(Try(stage, "10.0.0.1", kRight), 429);  // even the right login waits
  EXPECT_EQ(Try(stage, "10.0.0.1", ""), 429);
  EXPECT_EQ(Try(stage, "10.0.0.2", kRight), 0);
  EXPECT_EQ(Try(stage, "10.0.0.2", kWrong), 401);
  // Six lines are expected: five for the first address and one for the second. The three attempts
  // answered 429 return before anything is logged.
  const std::string& log = lines.text;

  // One line per refused login, never the password; the fifth says how long the address waits.
  EXPECT_EQ(std::ranges::count(log, '\n'), 6);
  EXPECT_THAT(log, ::testing::HasSubstr("login refused from 10.0.0.1 user=\"admin\"\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("login refused from 10.0.0.1 user=\"admin\", waits 10 s\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("login refused from 10.0.0.2 user=\"admin\"\n"));
  // The text searched for begins both the right and the wrong password, so either one in the log
  // would be found.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("s3cre")));
}

TEST(BasicAuth, RefusalsAreLoggedOnlyForCredentialsGiven) {
  LogLines lines;
  const Handler stage = BasicAuth("admin", "s3cret", lines.Writer());
  // A browser's first request carries no credentials: no line and no count.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Try(stage, "10.0.0.3", ""), 401);
  // A header that is present but does not parse counts as a failed login, and is logged without a
  // user name.
  EXPECT_EQ(Try(stage, "10.0.0.3", "Bearer x"), 401);
  EXPECT_EQ(Try(stage, "10.0.0.3", "Basic " + std::string("dXNlciAicXVvdGVkIgoiOng=")), 401);  // user "quoted"\n":x
  const std::string& log = lines.text;
  // The decoded user name contains a newline, so the count stays at two only if it is escaped.
  EXPECT_EQ(std::ranges::count(log, '\n'), 2) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("login refused from 10.0.0.3 (malformed credentials)\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("login refused from 10.0.0.3 user=\"user \\\"quoted\\\"\\n\\\"\"\n"));
  // Only two failures have counted by now, below the five that start a wait. Had the ten requests
  // without credentials counted, this login would get 429.
  EXPECT_EQ(Try(stage, "10.0.0.3", kRight), 0);
}

}  // namespace
}  // namespace platform::http
