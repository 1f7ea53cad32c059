/*
 * Runs the guard on its own, without a route table or a socket: each row gives a method and
 * headers, and a spy in place of the rest of the chain counts whether the guard passed on. A
 * refusal must leave the count at zero and the 403 in the response.
 */
#include "platform/http/same_origin.hpp"

#include <gtest/gtest.h>

#include "platform/http/stage_test_support.hpp"

namespace platform::http {
namespace {

using testing::BodyText;
using testing::MakeCtx;
using testing::NextSpy;
using testing::RunStage;

// One request and the verdict expected for it; passes means that the stage calls on to the next
// one.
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
      {"fetch metadata wins over origin",
       "PUT",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://blog.example:8080"}, {"Host", "blog.example:8080"}},
       false},
      {"same origin", "POST", {{"Origin", "http://blog.example:8080"}, {"Host", "blog.example:8080"}}, true},
      {"same origin other case",
       "PATCH",
       {{"Origin", "http://Blog.Example:8080"}, {"Host", "blog.example:8080"}},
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
    // The guard does not look at the path, so one path serves all rows.
    auto ctx = MakeCtx(method, "/admin/tag/delete/3", headers);
    NextSpy next;
    // Attached before the run, since the stage calls Next() on this same ctx.
    next.Attach(ctx);

    // False on both ways: a refusal is a finished answer, not an error for the error handler.
    EXPECT_FALSE(RunStage(SameOriginGuard(), ctx)) << name;
    // Also catches a guard that passes on twice.
    EXPECT_EQ(next.calls, passes ? 1 : 0) << name;
    if (!passes) {
      EXPECT_EQ(ctx.Res().status, 403) << name;
      EXPECT_EQ(BodyText(ctx), "Forbidden") << name;
    }
  }
}

}  // namespace
}  // namespace platform::http
