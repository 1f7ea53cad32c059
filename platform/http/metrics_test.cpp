/*
 * Calls the metrics handler directly, with no router or server around it, and checks what it
 * leaves in the context. A test builds the handler, passes it a made request through RunStage,
 * then reads the status, headers and body. The event loop given to the handler is not run in these
 * tests, so they rest on the first sample, which needs no turn of that loop. A fixed lambda stands
 * in for the connection count, which makes that figure predictable.
 */
#include "platform/http/metrics.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "platform/http/stage_test_support.hpp"

namespace platform::http {
namespace {

using testing::BodyText;
using testing::MakeCtx;
using testing::RunStage;

// Sorted because a parsed object keeps the order of its text, while the tests care only about
// which names are there. An extra or a missing member fails the comparison.
std::vector<std::string> MemberNames(const boost::json::object& object) {
  std::vector<std::string> names;
  for (const auto& member : object) names.emplace_back(member.key());
  std::ranges::sort(names);
  return names;
}

TEST(Metrics, JsonCarriesTheFiguresOfProcessAndHost) {
  // A connection of the host, open before the first sample is taken.
  boost::asio::io_context network;
  // Port 0 lets the system pick a free one. The acceptor listens from here on, so connect
  // completes from its backlog before accept is called, and one thread can hold both ends.
  boost::asio::ip::tcp::acceptor acceptor(network, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(network);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();

  boost::asio::io_context samples;  // never run: the first sample is enough
  auto ctx = MakeCtx("GET", "/admin/metrics", {{"Accept", "application/json"}});
  ASSERT_FALSE(RunStage(Metrics(samples, [] { return std::size_t{2}; }), ctx));
  EXPECT_EQ(ctx.Res().status, 200);
  EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "application/json");

  const auto json = boost::json::parse(BodyText(ctx)).as_object();
  EXPECT_EQ(MemberNames(json), (std::vector<std::string>{"os", "pid"}));
  const auto& process = json.at("pid").as_object();
  const auto& host = json.at("os").as_object();
  EXPECT_EQ(MemberNames(process), (std::vector<std::string>{"conns", "cpu", "ram"}));
  EXPECT_EQ(MemberNames(host), (std::vector<std::string>{"conns", "cpu", "load_avg", "ram", "total_ram"}));

  // The parser yields a double only for a number written with a fraction or an exponent, so a
  // plain 0 would fail here.
  EXPECT_TRUE(process.at("cpu").is_double());
  EXPECT_TRUE(host.at("cpu").is_double());
  EXPECT_TRUE(host.at("load_avg").is_double());
  EXPECT_GT(process.at("ram").as_int64(), 0);
  EXPECT_EQ(process.at("conns").as_int64(), 2);  // as the server counts them
  EXPECT_GE(host.at("conns").as_int64(), 2);     // both ends of the loopback connection
  EXPECT_GT(host.at("ram").as_int64(), 0);
  EXPECT_GE(host.at("total_ram").as_int64(), host.at("ram").as_int64());
}

TEST(Metrics, OtherAcceptGetsTheSelfContainedPage) {
  boost::asio::io_context samples;
  const auto metrics = Metrics(samples, [] { return std::size_t{0}; });
  // The last value contains application/json but is not equal to it, and must still get the page.
  for (std::string accept : {"", "text/html", "application/json, text/plain"}) {
    auto ctx = MakeCtx("GET", "/admin/metrics", {{"Accept", accept}});
    ASSERT_FALSE(RunStage(metrics, ctx)) << accept;
    EXPECT_EQ(ctx.Res().status, 200);
    EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "text/html; charset=utf-8");
    const auto page = BodyText(ctx);
    EXPECT_NE(page.find("createElement(\"canvas\")"), std::string::npos);
    EXPECT_NE(page.find("Accept: \"application/json\""), std::string::npos);
    EXPECT_NE(page.find("2800"), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
  }
}

TEST(Metrics, HistoryIsSentOnlyWhenAskedFor) {
  boost::asio::io_context samples;  // never run: the first sample is the whole history
  const auto metrics = Metrics(samples, [] { return std::size_t{0}; });
  auto ctx = MakeCtx("GET", "/admin/metrics?history", {{"Accept", "application/json"}});
  ASSERT_FALSE(RunStage(metrics, ctx));
  const auto json = boost::json::parse(BodyText(ctx)).as_object();
  EXPECT_EQ(MemberNames(json), (std::vector<std::string>{"history", "os", "pid"}));
  const auto& history = json.at("history").as_array();
  ASSERT_EQ(history.size(), 1u);
  const auto& oldest = history.at(0).as_object();
  EXPECT_EQ(MemberNames(oldest), (std::vector<std::string>{"os", "pid", "t"}));
  // A Unix time in seconds has ten digits and would fail this bound; one in milliseconds passes.
  EXPECT_GT(oldest.at("t").as_int64(), 1'600'000'000'000);
  EXPECT_EQ(oldest.at("os").at("total_ram"), json.at("os").at("total_ram"));
}

TEST(Metrics, PageCarriesTheCallersHeader) {
  boost::asio::io_context samples;
  auto ctx = MakeCtx("GET", "/admin/metrics");
  ASSERT_FALSE(RunStage(Metrics(samples, [] { return std::size_t{0}; }, "<nav id=\"given\"></nav>"), ctx));
  const auto page = BodyText(ctx);
  const auto header = page.find("<nav id=\"given\"></nav>");
  ASSERT_NE(header, std::string::npos);
  // If the body tag were absent, find would return npos, the largest size_t, and this comparison
  // would fail.
  EXPECT_LT(page.find("<body>"), header);
  EXPECT_LT(header, page.find("<h1>"));
}

TEST(Metrics, OnlyGetIsAnswered) {
  boost::asio::io_context samples;
  const auto metrics = Metrics(samples, [] { return std::size_t{0}; });
  // The router lets HEAD through to a GET route, so the handler has to refuse it by itself.
  for (std::string method : {"HEAD", "POST"}) {
    auto ctx = MakeCtx(method, "/admin/metrics", {{"Accept", "application/json"}});
    // The refusal comes back as an error value, yet the Allow header is already set on the
    // response.
    const auto error = RunStage(metrics, ctx);
    EXPECT_EQ(error.Code(), 405) << method;
    EXPECT_EQ(error.Text(), "Method Not Allowed") << method;
    EXPECT_EQ(ctx.Res().headers.Get("Allow"), "GET") << method;
  }
}

}  // namespace
}  // namespace platform::http
