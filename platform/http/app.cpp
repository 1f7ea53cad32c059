#include "platform/http/app.hpp"

#include <deque>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/http/recovery.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace {

constexpr std::string_view kInternalServerError = "Internal Server Error";

std::string JoinPath(std::string_view prefix, std::string_view path) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (!path.starts_with('/')) return std::string(prefix) + "/" + std::string(path);
  return std::string(prefix) + std::string(path);
}

// Used when the application has no error handler: the code and text of an
// HTTP-layer error, and nothing of the inside of any other error.
Task<Error> PlainErrorHandler(Ctx& ctx, const Error& error) {
  if (error.IsHttp()) {
    ctx.Status(error.Code());
    ctx.SetBody(error.Text());
  } else {
    ctx.Status(500);
    ctx.SetBody(std::string(kInternalServerError));
  }
  co_return Error();
}

// The one line about an exception that got this far, called from inside its
// catch: what it was and which route (or, before any route, which path) it
// came from, so that a 500 without a trace never happens.
void LogCaught(std::string_view where, const Ctx& ctx) {
  const auto route =
      ctx.Route().empty() ? fmt::format("path \"{}\"", log::Escape(ctx.Path(), 256)) : std::string(ctx.Route());
  log::Print(
      fmt::format("{}: {} {}: \"{}\"", where, log::Escape(ctx.Method(), 32), route, log::Escape(CaughtText(), 512)));
}

void AnswerInternalServerError(Response& response) {
  response.status = 500;
  if (const auto* text = std::get_if<std::string>(&response.body); text != nullptr && text->empty()) {
    response.body = std::string(kInternalServerError);
  }
}

}  // namespace

struct App::Impl {
  Impl(App& app, Config settings) : config(std::move(settings)), server(app, config) {
    if (!config.errorHandler) config.errorHandler = PlainErrorHandler;
  }

  // False only when the head alone was run and reached its route.
  Task<bool> Dispatch(App& app, Ctx& ctx, bool headOnly) const {
    if (!MethodIndex(ctx.Method())) {
      ctx.Status(400);
      ctx.SetBody("Invalid http method");
      co_return true;
    }
    Error error;
    try {
      if (headOnly) {
        error = co_await router.RouteHead(ctx);
      } else {
        error = co_await router.Route(ctx);
      }
    } catch (...) {
      // The recovery stage turns a handler's exception into an error; without
      // it the request still ends here, not the connection or the process.
      LogCaught("uncaught exception", ctx);
      ctx.Res() = Response{};
      AnswerInternalServerError(ctx.Res());
      co_return true;
    }
    if (error.Is(kRouteReached)) co_return false;
    if (error) co_await app.HandleError(ctx, error);
    co_return true;
  }

  Config config;
  Router router;
  std::vector<AnswerObserver> observers;
  // Every route's pattern, the text Ctx::Route() points into.
  std::deque<std::string> patterns;
  Server server;
};

App::App(Config config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {}

App::~App() = default;

void App::Use(const Methods& methods, std::string_view prefix, Handler stage) {
  impl_->router.AddStage(methods, prefix, std::move(stage));
}

void App::Use(const Methods& methods, std::string_view prefix, PlainStage stage) {
  impl_->router.AddStage(methods, prefix, std::move(stage));
}

void App::Add(const Methods& methods, std::string_view pattern, Handler handler) {
  const std::string_view route = impl_->patterns.emplace_back(pattern);
  impl_->router.AddRoute(methods, pattern, [route, handler = std::move(handler)](Ctx& ctx) {
    ctx.SetRoute(route);
    return handler(ctx);
  });
}

std::vector<std::string> App::Routes() const { return {impl_->patterns.begin(), impl_->patterns.end()}; }

void App::OnAnswered(AnswerObserver observer) { impl_->observers.push_back(std::move(observer)); }

void App::Report(const Answered& answered) const {
  for (const auto& observer : impl_->observers) observer(answered);
}

Task<void> App::Dispatch(Ctx& ctx) { co_await impl_->Dispatch(*this, ctx, false); }

Task<bool> App::DispatchHead(Ctx& ctx) { co_return co_await impl_->Dispatch(*this, ctx, true); }

Task<void> App::HandleError(Ctx& ctx, const Error& error) {
  Error handlerError;
  try {
    handlerError = co_await impl_->config.errorHandler(ctx, error);
  } catch (...) {
    LogCaught("error handler threw", ctx);
    handlerError = Error("error handler failed");
  }
  if (handlerError) AnswerInternalServerError(ctx.Res());
}

boost::asio::io_context& App::BackgroundLoop() { return impl_->server.BackgroundLoop(); }

Result<unsigned short> App::Bind(std::string_view address) { return impl_->server.Bind(address); }

Error App::Run() { return impl_->server.Run(); }

void App::Stop() { impl_->server.Stop(); }

void App::Shutdown(std::chrono::steady_clock::duration grace) { impl_->server.Shutdown(grace); }

bool App::ShuttingDown() const { return impl_->server.ShuttingDown(); }

std::size_t App::OpenConnections() const { return impl_->server.OpenConnections(); }

Error App::Listen(std::string_view address) {
  if (auto port = Bind(address); !port) return port.error();
  return Run();
}

void Group::Use(const Methods& methods, std::string_view prefix, Handler stage) {
  app_.Use(methods, JoinPath(prefix_, prefix), std::move(stage));
}

void Group::Add(const Methods& methods, std::string_view pattern, Handler handler) {
  app_.Add(methods, JoinPath(prefix_, pattern), std::move(handler));
}

}  // namespace platform::http
