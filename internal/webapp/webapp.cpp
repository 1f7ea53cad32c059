/*
 * Assembles the web application and runs it. Init checks the upload directory, opens the request
 * log if one is configured, loads the views and hands both to Application, whose constructor
 * builds the main server with its stages and routes and, when a metrics address is set, a second
 * server for Prometheus. Serve binds both, watches for signals, runs the metrics server on a
 * thread of its own and the main one on the calling thread, and cleans up after the main one ends.
 * The service provider is held by reference in many handlers, so it must outlive the Application.
 */
#include "internal/webapp/webapp.hpp"

#include <csignal>
#include <functional>
#include <initializer_list>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "internal/services/handler/admin/admin.hpp"
#include "internal/services/handler/admin/upload.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/webapp/engine.hpp"
#include "internal/webapp/error_handler.hpp"
#include "platform/http/basic_auth.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/health.hpp"
#include "platform/http/metrics.hpp"
#include "platform/http/periodic.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/same_origin.hpp"
#include "platform/http/static_files.hpp"
#include "platform/log/log.hpp"
#include "platform/systemd/notify.hpp"

namespace webapp {

namespace {

namespace http = platform::http;
namespace admin = services::handler::admin;

constexpr std::string_view kStaticRoot = "../../web";
// The code highlighter as the system's package installs it, served under
// kHighlightMount rather than copied into the static root.
constexpr std::string_view kHighlightRoot = "/usr/share/javascript/highlight.js";
constexpr std::string_view kHighlightMount = "/js/highlight";

// The same path as the "/upload" route of the "/admin" group below. The larger body limit is keyed
// by it, so the two have to change together.
constexpr std::string_view kUploadPath = "/admin/upload";
constexpr std::uint64_t kUploadFraming = 64 * 1024;

// Needs both the user and the password; with either one empty there is no administration. The
// route table and the body limits both ask here, so they agree on whether uploads exist.
bool HasAdministration(const interfaces::IEnv& env) {
  return !env.GetAdminUser().empty() && !env.GetAdminPassword().empty();
}

// The order of registration matters here: probes first, then the file stages, then the stages
// around the page handlers, and the guards ahead of the administration's routes.
void RegisterRoutes(http::App& app, const interfaces::IServiceProvider& sp, const http::Renderer& engine) {
  // Ahead of every stage: probes pass no guard and touch no cache.
  app.Add(http::kGetHead, "/healthz", http::Liveness());
  // The closure holds only a reference to the pool. A default Context has a stop token without a
  // source, so it never reports a cancellation to this ping.
  app.Add(http::kGetHead, "/readyz", http::Readiness(app, [&pool = sp.GetPool()]() -> platform::Task<platform::Error> {
            const platform::Context unbounded;
            co_return co_await pool.Ping(unbounded);
          }));
  const auto& env = sp.GetEnvService();
  // Added ahead of the file stages so that it sees a request before one of them answers it.
  if (env.IsCacheHeadersEnabled()) {
    app.Use(http::kGetHead, "/", http::ImmutableVersionedFiles(env.GetStaticVersion()));
  }
  // Uploads may sit inside the static root; this stage answers them first,
  // and tells browsers never to take an image for anything else.
  app.Use(
      http::kGetHead, "/",
      http::StaticFiles(admin::UploadRoot(env).string(), app.BackgroundLoop(),
                        http::StaticMount{std::string(admin::kUploadsURL), {{"X-Content-Type-Options", "nosniff"}}}));
  app.Use(http::kGetHead, "/", http::StaticFiles(std::string(kStaticRoot), app.BackgroundLoop()));
  app.Use(http::kGetHead, "/",
          http::StaticFiles(std::string(kHighlightRoot), app.BackgroundLoop(),
                            http::StaticMount{std::string(kHighlightMount), {}}));
  // These two come after the file stages and ahead of the page routes, so they are there for the
  // handlers below.
  app.Use(http::kAllMethods, "/", http::Cors());
  app.Use(http::kAllMethods, "/", http::Recovery());

  namespace handler = services::handler;
  app.Add(http::kGetHead, "/", handler::MainPageHandler(sp));
  app.Add(http::kGetHead, "/tag/:tag", handler::TagHandler(sp));
  app.Add(http::kGetHead, "/article/:article", handler::ArticleHandler(sp));
  // With a page size of 0 the lists have no numbered pages, and those paths get no route.
  // Otherwise the handlers of the first page serve the numbered ones as well.
  if (env.GetPageSize() != 0) {
    app.Add(http::kGetHead, "/page/:n<int>", handler::MainPageHandler(sp));
    app.Add(http::kGetHead, "/tag/:tag/page/:n<int>", handler::TagHandler(sp));
  }
  app.Add(http::kGetHead, "/search", handler::SearchHandler(sp));
  app.Add(http::kGetHead, "/rss.xml", handler::FeedHandler(sp));
  app.Add(http::kGetHead, "/tag/:tag/rss.xml", handler::TagFeedHandler(sp));
  app.Add(http::kGetHead, "/sitemap.xml", handler::SitemapHandler(sp));
  app.Add(http::kGetHead, "/robots.txt", handler::RobotsHandler(sp));

  if (!HasAdministration(env)) return;

  // Both guards must stand ahead of the group's routes. Browsers attach Basic credentials to
  // requests that other sites start as well, so the password check alone does not tell where a
  // request came from; the second guard looks at that.
  app.Use(http::kAllMethods, "/admin", http::BasicAuth(env.GetAdminUser(), env.GetAdminPassword()));
  app.Use(http::kAllMethods, "/admin", http::SameOriginGuard());
  auto group = app.MakeGroup("/admin");
  // The metrics page carries the administration's navigation; without its view, none.
  const auto navigation =
      engine.Render("admin/nav", platform::view::Value(platform::view::Map{{"section", "metrics"}}), "", {});
  // The navigation was rendered once, at registration, so the views must be loaded before this
  // function runs. If that render failed, value_or supplies an empty text and the page is
  // registered all the same.
  group.Add(http::kGetHead, "/metrics",
            http::Metrics(app.BackgroundLoop(), [&app] { return app.OpenConnections(); }, navigation.value_or("")));
  group.Add(http::kGetHead, "/", admin::ArticleHandler(sp));
  group.Add(http::kAllMethods, "/article/add", admin::AddArticleHandler(sp));
  group.Add(http::kAllMethods, "/article/edit/:id<int>", admin::EditArticleHandler(sp));
  group.Add(http::kAllMethods, "/article/delete/:id<int>", admin::DeleteArticleHandler(sp));
  group.Add(http::kGetHead, "/article/preview/:id<int>", admin::StoredPreviewHandler(sp));
  group.Add(http::Methods{"POST"}, "/article/preview", admin::LivePreviewHandler(sp));
  group.Add(http::Methods{"POST"}, "/upload", admin::UploadHandler(sp));
  group.Add(http::kGetHead, "/tag", admin::TagHandler(sp));
  group.Add(http::kAllMethods, "/tag/add", admin::AddTagHandler(sp));
  group.Add(http::kAllMethods, "/tag/edit/:id<int>", admin::EditTagHandler(sp));
  group.Add(http::kAllMethods, "/tag/delete/:id<int>", admin::DeleteTagHandler(sp));
}

// The config keeps the engine's address, not a copy, so the engine has to outlive the App built
// from it.
http::Config getConfig(const interfaces::IServiceProvider& sp, const http::Renderer& engine) {
  http::Config config{
      .name = "velnorik",
      .errorHandler = initErrorHandler(sp),
      .renderer = &engine,
  };
  // An upload carries a whole image and the form's framing around it.
  if (HasAdministration(sp.GetEnvService())) {
    // Without the additional 64 * 1024 = 65536 bytes, an image of exactly kMaxUploadBytes would go
    // over the limit through the form around it.
    config.bodyLimits.emplace(std::string(kUploadPath), admin::kMaxUploadBytes + kUploadFraming);
  }
  return config;
}

// One sample in a family of its own.
struct Figure {
  std::string_view name;
  std::string_view type;  // "gauge" or "counter"
  std::string_view help;
  // Prometheus samples are floating-point numbers; a double holds whole counts exactly up to 2^53.
  double value;
};

void WriteFigures(http::Exposition& out, std::initializer_list<Figure> figures) {
  for (const Figure& figure : figures) {
    // The family comes before its sample, as the text format wants the help and type lines ahead
    // of the values.
    out.Family(figure.name, figure.type, figure.help);
    out.Sample(figure.name, figure.value);
  }
}

// The exposition of the Prometheus listener: requests, connections, the page
// cache, the database pool, the error mails and the process.
std::vector<std::function<void(http::Exposition&)>> MetricWriters(const http::App& app,
                                                                  const http::RequestMetrics& requests,
                                                                  const interfaces::IServiceProvider& sp) {
  // Generic, so it takes whatever number type a count has. The writers run long after this
  // function has returned: they copy this helper but refer to the app, the request metrics and the
  // services, which must outlive them.
  const auto number = [](auto count) { return static_cast<double>(count); };
  return {
      [&requests](http::Exposition& out) { requests.Write(out); },
      [&app, number](http::Exposition& out) {
        WriteFigures(out, {{"velnorik_http_open_connections", "gauge", "Connections being served.",
                            number(app.OpenConnections())}});
      },
      [&cache = sp.GetCacheService(), number](http::Exposition& out) {
        // Taken once per scrape, so the figures below come from one snapshot. The pool and the
        // mailer are read the same way.
        const auto stats = cache.Snapshot();
        WriteFigures(
            out, {
                     {"velnorik_page_cache_hits_total", "counter", "Page cache look-ups that found the page.",
                      number(stats.hits)},
                     {"velnorik_page_cache_misses_total", "counter", "Page cache look-ups that did not.",
                      number(stats.misses)},
                     {"velnorik_page_cache_entries", "gauge", "Pages held in the page cache.", number(stats.entries)},
                     {"velnorik_page_cache_bytes", "gauge", "Estimated bytes of the pages held in the page cache.",
                      number(stats.bytes)},
                     {"velnorik_page_cache_flushes_total", "counter", "Times the whole page cache was emptied.",
                      number(stats.flushes)},
                 });
      },
      [&pool = sp.GetPool(), number](http::Exposition& out) {
        const auto stats = pool.Snapshot();
        WriteFigures(out, {
                              {"velnorik_db_connections_in_use", "gauge", "Database connections running a call.",
                               number(stats.inUse)},
                              {"velnorik_db_connections_idle", "gauge", "Database connections kept for the next call.",
                               number(stats.idle)},
                              {"velnorik_db_calls_waiting", "gauge", "Database calls waiting for a worker thread.",
                               number(stats.waiting)},
                              {"velnorik_db_statement_errors_total", "counter",
                               "Database queries and statements that failed.", number(stats.statementErrors)},
                          });
      },
      [&mailer = sp.GetMailerService(), number](http::Exposition& out) {
        const auto counts = mailer.Counts();
        WriteFigures(out, {
                              {"velnorik_mails_sent_total", "counter", "Error mails the mail server accepted.",
                               number(counts.sent)},
                              {"velnorik_mails_failed_total", "counter", "Error mails that could not be sent.",
                               number(counts.failed)},
                              {"velnorik_mails_held_back_total", "counter",
                               "Errors held back by the mail rate or a full queue, summed up in a later mail.",
                               number(counts.heldBack)},
                          });
      },
      http::WriteProcessMetrics,
  };
}

// One async_wait delivers one signal, so the handler arms the next wait itself. SIGHUP is tested
// first and never counts as a stop. Whether a stop signal is the first one is asked of the app,
// not counted here.
void WatchSignals(boost::asio::signal_set& signals, http::App& app, http::AccessLog* accessLog,
                  std::chrono::seconds grace) {
  signals.async_wait([&signals, &app, accessLog, grace](const boost::system::error_code& ec, int signal) {
    // A cancelled wait, as when the signal set is destroyed, arrives as an error and ends the
    // chain.
    if (ec) return;
    if (signal == SIGHUP) {
      // The pointer is null without a request log. SIGHUP is caught even then, because its default
      // action would end the process.
      if (accessLog != nullptr) accessLog->Reopen();
    } else if (app.ShuttingDown()) {
      app.Stop();
    } else {
      platform::systemd::Notify("STOPPING=1");
      app.Shutdown(grace);
    }
    // Needed after a graceful stop has begun too: the second signal must find a waiting handler to
    // cut the grace period short.
    WatchSignals(signals, app, accessLog, grace);
  });
}

}  // namespace

// Members are initialised in the order of their declaration, so engine_ is in place before the
// config of app_ takes its address. On destruction metricsApp_ goes before app_ and
// requestMetrics_, which its writers refer to.
Application::Application(std::unique_ptr<http::Renderer> engine, std::unique_ptr<http::AccessLog> accessLog,
                         const interfaces::IServiceProvider& sp)
    : engine_(std::move(engine)),
      accessLog_(std::move(accessLog)),
      app_(std::make_unique<http::App>(getConfig(sp, *engine_))),
      metricsAddress_(sp.GetEnvService().GetMetricsAddr()),
      shutdownTimeout_(sp.GetEnvService().GetShutdownTimeout()) {
  RegisterRoutes(*app_, sp, *engine_);
  // The callback keeps a raw pointer, so accessLog_ may be released only after the app has stopped
  // answering; Serve resets it after Run.
  if (accessLog_) app_->OnAnswered([log = accessLog_.get()](const http::Answered& answered) { log->Record(answered); });
  // Without an address requestMetrics_ and metricsApp_ stay null, which is why Serve tests
  // metricsApp_ before using it.
  if (metricsAddress_.empty()) return;
  // Takes the route table and therefore has to follow RegisterRoutes.
  requestMetrics_ = std::make_unique<http::RequestMetrics>(app_->Routes());
  app_->OnAnswered([metrics = requestMetrics_.get()](const http::Answered& answered) { metrics->Record(answered); });
  http::Config metricsConfig;
  metricsConfig.name = "velnorik-metrics";
  metricsConfig.threads = 1;
  metricsApp_ = std::make_unique<http::App>(std::move(metricsConfig));
  metricsApp_->Add(http::kGetHead, "/metrics", http::PrometheusMetrics(MetricWriters(*app_, *requestMetrics_, sp)));
}

platform::Error Application::Serve(std::string_view address) {
  // Both addresses are bound before anything runs, so one that cannot be used ends Serve before
  // systemd is told that the service is ready.
  if (auto port = app_->Bind(address); !port) return port.error();
  if (metricsApp_) {
    if (auto port = metricsApp_->Bind(metricsAddress_); !port) {
      return platform::Error("METRICS_ADDR: " + port.error().Text());
    }
  }
  boost::asio::signal_set signals(app_->BackgroundLoop(), SIGINT, SIGTERM, SIGHUP);
  WatchSignals(signals, *app_, accessLog_.get(), shutdownTimeout_);
  std::jthread metricsThread;
  if (metricsApp_) {
    metricsThread = std::jthread([&app = *metricsApp_] {
      // A failing metrics listener is only logged; the site goes on serving.
      if (auto error = app.Run()) platform::log::Print("metrics listener: " + error.Text());
    });
  }
  // The message is sent from the background loop, so it stops when that loop hangs, and systemd
  // notices.
  if (const auto interval = platform::systemd::WatchdogInterval()) {
    http::RunEvery(app_->BackgroundLoop(), *interval, [] {
      platform::systemd::Notify("WATCHDOG=1");
      return true;
    });
  }
  platform::systemd::Notify("READY=1");

  platform::Error failure = app_->Run();
  // Must happen before Serve returns: the jthread joins in its destructor and would otherwise wait
  // for a listener that is still running.
  if (metricsApp_) metricsApp_->Stop();
  // No network thread runs any more: the lines still waiting are written now,
  // even when the process ends through a fatal error.
  accessLog_.reset();
  if (failure) return failure;
  // Looked at only when Run itself reported no failure. With 3 connections left the result is
  // "stopped: 3 connections cut off before their answer"; with none it is success.
  if (const std::size_t cutOff = app_->OpenConnections(); cutOff > 0) {
    return platform::Error(fmt::format("stopped: {} connections cut off before their answer", cutOff));
  }
  return {};
}

// The upload directory is checked first, so a bad one ends start-up before a log is opened or a
// view is read.
platform::Result<std::unique_ptr<Application>> Init(const interfaces::IServiceProvider& sp) {
  if (auto err = admin::CheckUploadRoot(sp.GetEnvService())) return platform::Fail(err);
  std::unique_ptr<http::AccessLog> accessLog;
  // An empty target leaves accessLog null, which the Application takes as no request log.
  if (const auto& target = sp.GetEnvService().GetAccessLog(); !target.empty()) {
    auto opened = http::AccessLog::Open(target);
    if (!opened) return platform::Fail(opened.error());
    accessLog = std::move(*opened);
  }
  auto engine = initEngine(sp.GetEnvService());
  // A view file that fails to load has been reported on standard output; the
  // views before it stay usable and start-up goes on.
  static_cast<void>(engine->Load());
  // Comes after Load because the constructor already renders a view, the navigation of the metrics
  // page.
  return std::make_unique<Application>(std::move(engine), std::move(accessLog), sp);
}

}  // namespace webapp
