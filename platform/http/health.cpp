/*
 * Builds the handlers a monitor polls to learn whether the process is alive and whether it can do
 * its work. The first answers from constants alone, while the second races one ping against a
 * one-second timer and answers according to how the ping stood when the wait ended. Requests to
 * one readiness handler share a count of unfinished pings, which stays raised after a request has
 * been answered until its ping completes.
 */
#include "platform/http/health.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {

namespace {

namespace asio = boost::asio;

constexpr auto kPingWithin = std::chrono::seconds(1);
constexpr std::string_view kText = "text/plain; charset=utf-8";

void Answer(Ctx& ctx, int status, std::string text) {
  ctx.Status(status);
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.Send(std::string(kText), std::move(text));
}

// One ping's outcome; the ping may outlive the request that waited for it.
struct Probe {
  explicit Probe(const asio::any_io_executor& executor) : deadline(executor, kPingWithin) {}
  asio::steady_timer deadline;
  std::optional<bool> succeeded;
};

}  // namespace

Handler Liveness() {
  return [](Ctx& ctx) -> Task<Error> {
    Answer(ctx, 200, "ok");
    co_return Error();
  };
}

Handler Readiness(const App& app, std::function<Task<Error>()> ping) {
  // Shared with the completion handlers, because a late ping lowers the count after its request is
  // done.
  auto pending = std::make_shared<std::atomic<int>>(0);
  return [&app, ping = std::move(ping), pending](Ctx& ctx) -> Task<Error> {
    if (app.ShuttingDown()) {
      Answer(ctx, 503, "stopping");
      co_return Error();
    }
    if (pending->load() >= kMaxHungPings) {
      Answer(ctx, 503, "database not answering");
      co_return Error();
    }
    const auto executor = co_await asio::this_coro::executor;
    auto probe = std::make_shared<Probe>(executor);
    pending->fetch_add(1);
    // The completion runs on this request's loop, as does the wait below.
    asio::co_spawn(executor, ping(), [probe, pending](const std::exception_ptr& thrown, const Error& error) {
      pending->fetch_sub(1);
      probe->succeeded = !thrown && !error;
      probe->deadline.cancel();
    });
    // as_tuple hands back a cancelled wait as an error code rather than an exception, so both
    // outcomes continue below.
    co_await probe->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    if (probe->succeeded.value_or(false)) {
      Answer(ctx, 200, "ready");
    } else {
      // An empty value means that time ran out first; a held false means that the ping failed or
      // threw.
      Answer(ctx, 503, probe->succeeded ? "database unavailable" : "database not answering");
    }
    co_return Error();
  };
}

}  // namespace platform::http
