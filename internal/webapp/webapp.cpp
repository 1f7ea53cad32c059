#include "internal/webapp/webapp.hpp"

#include "internal/services/handler/admin/admin.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/webapp/engine.hpp"
#include "internal/webapp/error_handler.hpp"
#include "platform/http/basic_auth.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/metrics.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/static_files.hpp"

namespace webapp {

namespace {

namespace http = platform::http;
namespace admin = services::handler::admin;

constexpr std::string_view kStaticRoot = "../../web";

void RegisterRoutes(http::App& app, const interfaces::IServiceProvider& sp) {
  app.Use(http::kGetHead, "/", http::StaticFiles(std::string(kStaticRoot), app.BackgroundLoop()));
  app.Use(http::kAllMethods, "/", http::Cors());
  app.Use(http::kAllMethods, "/", http::Recovery());

  app.Add(http::kGetHead, "/", services::handler::MainPageHandler(sp));
  app.Add(http::kGetHead, "/tag/:tag", services::handler::TagHandler(sp));
  app.Add(http::kGetHead, "/article/:article", services::handler::ArticleHandler(sp));
  app.Add(http::kGetHead, "/search", services::handler::SearchHandler(sp));

  const auto& env = sp.GetEnvService();
  if (env.GetAdminUser().empty() || env.GetAdminPassword().empty()) return;

  app.Use(http::kAllMethods, "/admin", http::BasicAuth(env.GetAdminUser(), env.GetAdminPassword()));
  app.Use(http::kAllMethods, "/admin", http::SameOriginGuard());
  auto group = app.MakeGroup("/admin");
  group.Add(http::kGetHead, "/metrics", http::Metrics(app.BackgroundLoop(), [&app] { return app.OpenConnections(); }));
  group.Add(http::kGetHead, "/", admin::ArticleHandler(sp));
  group.Add(http::kAllMethods, "/article/add", admin::AddArticleHandler(sp));
  group.Add(http::kAllMethods, "/article/edit/:id<int>", admin::EditArticleHandler(sp));
  group.Add(http::kAllMethods, "/article/delete/:id<int>", admin::DeleteArticleHandler(sp));
  group.Add(http::kGetHead, "/tag", admin::TagHandler(sp));
  group.Add(http::kAllMethods, "/tag/add", admin::AddTagHandler(sp));
  group.Add(http::kAllMethods, "/tag/edit/:id<int>", admin::EditTagHandler(sp));
  group.Add(http::kAllMethods, "/tag/delete/:id<int>", admin::DeleteTagHandler(sp));
}

http::Config getConfig(const interfaces::IServiceProvider& sp, const http::Renderer& engine) {
  return http::Config{
      .name = "velnorik",
      .errorHandler = initErrorHandler(sp),
      .renderer = &engine,
  };
}

}  // namespace

Application::Application(std::unique_ptr<http::Renderer> engine, const interfaces::IServiceProvider& sp)
    : engine_(std::move(engine)), app_(std::make_unique<http::App>(getConfig(sp, *engine_))) {
  RegisterRoutes(*app_, sp);
}

platform::Result<std::unique_ptr<Application>> Init(const interfaces::IServiceProvider& sp) {
  auto engine = initEngine(sp.GetEnvService());
  // A view file that fails to load has been reported on standard output; the
  // views before it stay usable and start-up goes on.
  static_cast<void>(engine->Load());
  return std::make_unique<Application>(std::move(engine), sp);
}

}  // namespace webapp
