// The stages registered in front of routes as the blog registers them,
// exercised over real loopback sockets.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "platform/http/app.hpp"
#include "platform/http/basic_auth.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/metrics.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/same_origin.hpp"
#include "platform/http/static_files.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

constexpr std::string_view kCredentials = "Basic YWRtaW46czNjcmV0";  // admin:s3cret

// The lambda is not mutable, so its text cannot be moved out by one request and is there for the
// next.
Handler Answer(std::string text) {
  return [text = std::move(text)](Ctx& ctx) -> Task<Error> {
    ctx.SetBody(text);
    co_return Error();
  };
}

// Shows the error's code and text, so tests see what reached it.
Task<Error> ShowError(Ctx& ctx, const Error& error) {
  ctx.Status(error.IsHttp() ? error.Code() : 500);
  // The prefix marks what came through this handler: the bare "Unauthorized" and "Forbidden"
  // expected below show answers that did not.
  ctx.SetBody("error: " + error.Text());
  co_return Error();
}

// Runs a whole app on a thread of its own for each test, over a fresh directory tree, and talks to
// it as a client would. The order of registration in SetUp is what most of the tests are about.
class StagesOverSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files.
    base_ = fs::temp_directory_path() / ("stages_app_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "web" / "empty");
    std::ofstream(base_ / "web" / "style.css") << "body { color: red }";
    // Lies beside the served root "web", not in it, so any answer that holds its text has escaped
    // the root.
    std::ofstream(base_ / "secret.txt") << "secret";

    app_ = std::make_unique<App>(Config{.name = "test", .errorHandler = ShowError});
    auto& app = *app_;
    // Stands first, so a found file ends the request before Cors can add its headers.
    app.Use(kGetHead, "/", StaticFiles((base_ / "web").string(), app.BackgroundLoop()));
    // Comes before BasicAuth, so that a preflight, which browsers send without credentials, is
    // answered rather than refused.
    app.Use(kAllMethods, "/", Cors());
    app.Use(kAllMethods, "/", Recovery());
    app.Add(kGetHead, "/", Answer("main page"));
    app.Add(kGetHead, "/crash", [](Ctx&) -> Task<Error> {
      throw std::runtime_error("handler crashed");
      // Never reached, but it makes the lambda a coroutine: the exception then comes out of the
      // awaited task and not out of the call that creates it.
      co_return Error();
    });
    app.Use(kAllMethods, "/admin", BasicAuth("admin", "s3cret"));
    app.Use(kAllMethods, "/admin", SameOriginGuard());
    auto admin = app.MakeGroup("/admin");
    admin.Add(kGetHead, "/metrics", Metrics(app.BackgroundLoop(), [&app] { return app.OpenConnections(); }));
    admin.Add(kAllMethods, "/tag/add", Answer("tag added"));

    // Port 0 lets the system choose a free port. A failed assertion leaves SetUp before the thread
    // starts, and TearDown still runs, hence its joinable check.
    auto port = app.Bind("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    serving_ = std::thread([&app] { app.Run(); });
  }

  void TearDown() override {
    // The order matters: Run has to return before the join can, and the thread must be gone before
    // the app it uses is destroyed.
    if (app_) app_->Stop();
    if (serving_.joinable()) serving_.join();
    app_.reset();
    fs::remove_all(base_);
  }

  // Opens a new connection for each request and blocks until the whole answer is read, so no state
  // of a connection carries over between calls.
  bhttp::response<bhttp::string_body> Send(bhttp::verb method, const std::string& target,
                                           const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    bhttp::request<bhttp::string_body> request(method, target, 11);
    request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) request.set(name, value);
    request.prepare_payload();
    bhttp::write(socket, request);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // An answer to HEAD announces a length but sends no body; without this the parser would wait
    // for bytes that never come.
    parser.skip(method == bhttp::verb::head);
    bhttp::read(socket, buffer, parser);
    return parser.release();
  }

  fs::path base_;
  std::unique_ptr<App> app_;
  std::thread serving_;
  unsigned short port_ = 0;
};

TEST_F(StagesOverSockets, FilesAreServedWithoutPassingTheLaterStages) {
  const auto file = Send(bhttp::verb::get, "/style.css");
  EXPECT_EQ(file.result_int(), 200);
  EXPECT_EQ(file.body(), "body { color: red }");
  EXPECT_EQ(file[bhttp::field::content_type], "text/css; charset=utf-8");
  // The 19 bytes of "body { color: red }"; HEAD below must announce the same number.
  EXPECT_EQ(file[bhttp::field::content_length], "19");
  EXPECT_FALSE(file[bhttp::field::last_modified].empty());
  EXPECT_EQ(file.count(bhttp::field::vary), 0u);
  EXPECT_EQ(file.count(bhttp::field::access_control_allow_origin), 0u);

  const auto head = Send(bhttp::verb::head, "/style.css");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "19");

  // Sends the file's own time back. The stage answers 304 when the modified time is not later than
  // the one sent, so equal times count as unchanged.
  const auto unchanged =
      Send(bhttp::verb::get, "/style.css", {{"If-Modified-Since", std::string(file[bhttp::field::last_modified])}});
  EXPECT_EQ(unchanged.result_int(), 304);
  EXPECT_EQ(unchanged.body(), "");
}

TEST_F(StagesOverSockets, PathsWithoutFilesReachTheRoutesWithCorsHeaders) {
  // "/" normalises to the root directory itself, which holds no index.html, so the file stage
  // passes on to the route.
  const auto page = Send(bhttp::verb::get, "/");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page.body(), "main page");
  EXPECT_EQ(page[bhttp::field::vary], "Origin");
  EXPECT_EQ(page[bhttp::field::access_control_allow_origin], "*");

  // "/empty" is a directory without an index.html. The other three all decode to "/../secret.txt";
  // ".." cannot climb above the root, which leaves "secret.txt", and web has no such file.
  for (std::string target : {"/empty", "/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt"}) {
    const auto missing = Send(bhttp::verb::get, target);
    EXPECT_EQ(missing.result_int(), 404) << target;
    EXPECT_EQ(missing.body().find("secret"), std::string::npos) << target;
  }

  // "%00" decodes to a NUL, at which a system call would end the name and find style.css; the
  // stage answers before any look-up.
  const auto nul = Send(bhttp::verb::get, "/style.css%00");
  EXPECT_EQ(nul.result_int(), 400);
  EXPECT_EQ(nul.body(), "Are you a hacker?");
}

TEST_F(StagesOverSockets, CrashInsideAHandlerBecomesAnError) {
  // The exception's text arrives in the error handler, and the server lives on to send the answer.
  const auto crash = Send(bhttp::verb::get, "/crash");
  EXPECT_EQ(crash.result_int(), 500);
  EXPECT_EQ(crash.body(), "error: handler crashed");
}

TEST_F(StagesOverSockets, OptionsIsAnsweredEvenUnderAdminWithoutCredentials) {
  const auto preflight = Send(bhttp::verb::options, "/admin", {{"Access-Control-Request-Headers", "x-token"}});
  EXPECT_EQ(preflight.result_int(), 204);
  EXPECT_EQ(preflight[bhttp::field::access_control_allow_methods], "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(preflight[bhttp::field::access_control_allow_headers], "x-token");
}

TEST_F(StagesOverSockets, AdministrationNeedsCredentialsAndTheSameOrigin) {
  // The guard goes by a bare prefix without regard to case: "/administrator" has no route, yet it
  // is refused with 401 and not 404.
  for (std::string target : {"/admin/metrics", "/administrator", "/ADMIN/tag/add"}) {
    const auto refused = Send(bhttp::verb::get, target, {{"Authorization", "Basic YWRtaW46d3Jvbmc="}});
    EXPECT_EQ(refused.result_int(), 401) << target;
    EXPECT_EQ(refused[bhttp::field::www_authenticate], "basic realm=Restricted") << target;
    EXPECT_EQ(refused.body(), "Unauthorized") << target;
  }

  const std::string credentials(kCredentials);
  // The credentials are right here, so the 403 can come only from the origin check behind them.
  const auto crossSite =
      Send(bhttp::verb::post, "/admin/tag/add", {{"Authorization", credentials}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(crossSite.result_int(), 403);
  EXPECT_EQ(crossSite.body(), "Forbidden");

  // This Origin matches the Host field that Send sets, port included.
  const auto sameOrigin =
      Send(bhttp::verb::post, "/admin/tag/add",
           {{"Authorization", credentials}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
  EXPECT_EQ(sameOrigin.result_int(), 200);
  EXPECT_EQ(sameOrigin.body(), "tag added");
}

TEST_F(StagesOverSockets, MetricsAnswerGetOnly) {
  const std::string credentials(kCredentials);
  const auto json =
      Send(bhttp::verb::get, "/admin/metrics", {{"Authorization", credentials}, {"Accept", "application/json"}});
  EXPECT_EQ(json.result_int(), 200);
  const auto figures = boost::json::parse(json.body()).as_object();
  // at() and as_int64() throw when the figure is absent or of another kind, so this also checks
  // the shape of the answer.
  EXPECT_GE(figures.at("pid").at("conns").as_int64(), 0);
  EXPECT_TRUE(figures.at("os").at("load_avg").is_double());

  // Without an Accept field the same route answers with a page instead of JSON.
  const auto page = Send(bhttp::verb::get, "/admin/metrics", {{"Authorization", credentials}});
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[bhttp::field::content_type], "text/html; charset=utf-8");

  // The route is registered for GET and HEAD alike, so the refusal comes from the metrics handler
  // itself and not from routing.
  const auto head = Send(bhttp::verb::head, "/admin/metrics", {{"Authorization", credentials}});
  EXPECT_EQ(head.result_int(), 405);
  EXPECT_EQ(head[bhttp::field::allow], "GET");
}

}  // namespace
}  // namespace platform::http
