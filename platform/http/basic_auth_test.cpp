#include "platform/http/basic_auth.hpp"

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

TEST(BasicAuth, OnlyTheRightCredentialsPass) {
  // "admin:s3cret" is YWRtaW46czNjcmV0
  const std::vector<AuthCase> cases = {
      {"right credentials", "Basic YWRtaW46czNjcmV0", true},
      {"lower-case scheme", "basic YWRtaW46czNjcmV0", true},
      {"any sixth character", "BASIC_YWRtaW46czNjcmV0", true},
      {"wrong password", "Basic YWRtaW46czNjcmV1", false},                // admin:s3creu
      {"password prefix", "Basic YWRtaW46czNjcmU=", false},               // admin:s3cre
      {"password longer", "Basic YWRtaW46czNjcmV0MQ==", false},           // admin:s3cret1
      {"wrong user", "Basic QWRtaW46czNjcmV0", false},                    // Admin:s3cret
      {"unpadded base64", "Basic YWRtaW46czNjcmV0MQ", false},
      {"no colon", "Basic YWRtaW4=", false},                              // admin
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

    EXPECT_FALSE(RunStage(BasicAuth("admin", "s3cret"), ctx)) << name;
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

TEST(BasicAuth, ErrorOfTheGuardedRouteComesBack) {
  auto ctx = MakeCtx("GET", "/admin/article/edit/abc", {{"Authorization", "Basic YWRtaW46czNjcmV0"}});
  NextSpy next{.calls = 0, .next = Error::Http(404, "Not Found")};
  next.Attach(ctx);
  EXPECT_TRUE(RunStage(BasicAuth("admin", "s3cret"), ctx).Is(next.next));
}

struct OriginCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  bool passes;
};

TEST(SameOriginGuard, RefusesChangesSentFromOtherSites) {
  const std::vector<OriginCase> cases = {
      {"no fetch headers", "POST", {{"Host", "blog.example:8080"}}, true},
      {"same origin by fetch metadata", "POST", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"typed into the address bar", "POST", {{"Sec-Fetch-Site", "none"}}, true},
      {"cross site by fetch metadata", "POST", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"same site by fetch metadata", "DELETE", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"fetch metadata wins over origin", "PUT",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://blog.example:8080"}, {"Host", "blog.example:8080"}},
       false},
      {"same origin", "POST", {{"Origin", "http://blog.example:8080"}, {"Host", "blog.example:8080"}}, true},
      {"same origin other case", "PATCH", {{"Origin", "http://Blog.Example:8080"}, {"Host", "blog.example:8080"}},
       true},
      {"other host", "POST", {{"Origin", "http://evil.example"}, {"Host", "blog.example"}}, false},
      {"other port", "POST", {{"Origin", "http://blog.example:9090"}, {"Host", "blog.example:8080"}}, false},
      {"host as prefix", "POST", {{"Origin", "http://blog.example.evil"}, {"Host", "blog.example"}}, false},
      {"opaque origin", "POST", {{"Origin", "null"}, {"Host", "blog.example"}}, false},
      {"origin without host header", "POST", {{"Origin", "http://blog.example"}}, false},
      {"safe method from elsewhere", "GET", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"head from elsewhere", "HEAD", {{"Origin", "http://evil.example"}, {"Host", "blog.example"}}, true},
  };
  for (const auto& [name, method, headers, passes] : cases) {
    auto ctx = MakeCtx(method, "/admin/tag/delete/3", headers);
    NextSpy next;
    next.Attach(ctx);

    EXPECT_FALSE(RunStage(SameOriginGuard(), ctx)) << name;
    EXPECT_EQ(next.calls, passes ? 1 : 0) << name;
    if (!passes) {
      EXPECT_EQ(ctx.Res().status, 403) << name;
      EXPECT_EQ(BodyText(ctx), "Forbidden") << name;
    }
  }
}

}  // namespace
}  // namespace platform::http
