#pragma once

#include <memory>
#include <string_view>

#include "internal/interfaces/service_provider.hpp"
#include "platform/error/error.hpp"
#include "platform/http/app.hpp"

namespace webapp {

// The HTTP application together with the view engine it renders with.
class Application {
 public:
  Application(std::unique_ptr<platform::http::Renderer> engine, const interfaces::IServiceProvider& sp);

  platform::http::App& App() { return *app_; }
  platform::Error Listen(std::string_view address) { return app_->Listen(address); }

 private:
  std::unique_ptr<platform::http::Renderer> engine_;
  std::unique_ptr<platform::http::App> app_;
};

// Builds the application over the container: the view engine (the view files
// are read now), the error handler, the stages and the route table.
platform::Result<std::unique_ptr<Application>> Init(const interfaces::IServiceProvider& sp);

}  // namespace webapp
