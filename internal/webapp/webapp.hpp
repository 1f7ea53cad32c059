#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/service_provider.hpp"
#include "platform/error/error.hpp"
#include "platform/http/access_log.hpp"
#include "platform/http/app.hpp"
#include "platform/http/prometheus.hpp"

namespace webapp {

// The HTTP application together with the view engine it renders with, the
// request log and the Prometheus listener when they are configured.
class Application {
 public:
  Application(std::unique_ptr<platform::http::Renderer> engine, std::unique_ptr<platform::http::AccessLog> accessLog,
              const interfaces::IServiceProvider& sp);

  platform::http::App& App() { return *app_; }
  // Serves on address until SIGTERM or SIGINT: the first stops gracefully,
  // a second at once. SIGHUP reopens the request log's file. Tells systemd
  // when it is ready and stopping, and feeds its watchdog. Returns how the
  // serving ended; a stop that cut connections off is an error.
  platform::Error Serve(std::string_view address);

 private:
  std::unique_ptr<platform::http::Renderer> engine_;
  std::unique_ptr<platform::http::AccessLog> accessLog_;
  std::unique_ptr<platform::http::App> app_;
  std::unique_ptr<platform::http::RequestMetrics> requestMetrics_;
  std::unique_ptr<platform::http::App> metricsApp_;  // the Prometheus listener
  std::string metricsAddress_;
  std::chrono::seconds shutdownTimeout_;
};

// Builds the application over the container: the view engine (the view files
// are read now), the error handler, the stages and the route table.
platform::Result<std::unique_ptr<Application>> Init(const interfaces::IServiceProvider& sp);

}  // namespace webapp
