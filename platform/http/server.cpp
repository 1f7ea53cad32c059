#include "platform/http/server.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// After running out of descriptors or memory, accepting pauses this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// How often a shutdown looks whether the last connection has closed.
constexpr auto kDrainCheck = std::chrono::milliseconds(10);
// A connection that has waited this long for its next request gives its
// buffers back; each loop looks twice as often. In milliseconds: half of a
// count of whole seconds is no time at all, and the loop would never sleep.
constexpr auto kRestAfter = std::chrono::milliseconds(1000);
constexpr auto kRestCheck = kRestAfter / 2;
static_assert(kRestCheck > kRestCheck.zero());

Error ListenError(std::string_view address, std::string_view why) {
  return Error("listen " + std::string(address) + ": " + std::string(why));
}

Result<tcp::endpoint> ParseAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(ListenError(address, "missing port"));
  asio::ip::address_v4 host = asio::ip::address_v4::any();
  if (colon > 0) {
    boost::system::error_code ec;
    host = asio::ip::make_address_v4(std::string(address.substr(0, colon)), ec);
    if (ec) return Fail(ListenError(address, "invalid IPv4 address"));
  }
  std::string_view portText = address.substr(colon + 1);
  unsigned short port = 0;
  if (!portText.empty()) {
    const char* end = portText.data() + portText.size();
    auto [stop, ec] = std::from_chars(portText.data(), end, port);
    if (ec != std::errc() || stop != end) return Fail(ListenError(address, "invalid port"));
  }
  return tcp::endpoint(host, port);
}

// Failures that pass when other connections close; accepting goes on after a pause.
bool IsTransient(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

// How many descriptors the process may hold.
std::size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// One thread per CPU this process may run on: under taskset or a container's
// CPU set that is fewer than the machine has.
unsigned ThreadCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

Server::Server(App& app, const Config& config)
    : maxConnections_(config.maxConnections),
      bodies_(config.bodyMemoryLimit),
      settings_{&app,
                config.renderer,
                platform::Context{stop_.get_token()},
                config.requestTimeout,
                config.firstByteTimeout,
                config.keepAliveTimeout,
                &bodies_,
                draining_.get_token(),
                config.bodyLimits},
      io_(1),
      background_(1),
      acceptor_(io_) {
  const unsigned threads = config.threads > 0 ? config.threads : ThreadCount();
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
}

Result<unsigned short> Server::Bind(std::string_view address) {
  auto endpoint = ParseAddress(address);
  if (!endpoint) return Fail(endpoint.error());
  boost::system::error_code ec;
  acceptor_.open(endpoint->protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(*endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return Fail(ListenError(address, ec.message()));
  }
  return acceptor_.local_endpoint().port();
}

Error Server::Run() {
  if (!acceptor_.is_open()) return Error("serve: no listening socket");
  // Room is made while a sixteenth of the descriptors (at least 128) is
  // still free for the loops, the database, files and mail; a quarter of
  // that at once.
  const std::size_t limit = DescriptorLimit();
  const std::size_t reserve = std::max<std::size_t>(128, limit / 16);
  crowded_ = limit > reserve ? limit - reserve : 1;
  closeAtOnce_ = reserve / 4;
  asio::co_spawn(io_, Accept(), asio::detached);
  std::vector<std::jthread> helpers;
  auto runUntilStopped = [](asio::io_context& loop) {
    auto busy = asio::make_work_guard(loop);  // idle until stopped
    loop.run();
  };
  helpers.emplace_back(runUntilStopped, std::ref(background_));
  for (auto& worker : workers_) {
    asio::co_spawn(worker->loop, RestIdle(worker->loop, worker->idle), asio::detached);
    helpers.emplace_back(runUntilStopped, std::ref(worker->loop));
  }
  io_.run();
  StopLoops();
  helpers.clear();  // joins
  return failure_;
}

void Server::Stop() {
  stop_.request_stop();
  StopLoops();
}

void Server::Shutdown(std::chrono::steady_clock::duration grace) {
  draining_.request_stop();
  asio::co_spawn(io_, Drain(grace), asio::detached);
}

Task<void> Server::Drain(std::chrono::steady_clock::duration grace) {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& worker : workers_) {
    asio::post(worker->loop, [&idle = worker->idle] { idle.CloseOldest(std::numeric_limits<std::size_t>::max()); });
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer check(io_);
  while (active_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    check.expires_after(kDrainCheck);
    co_await check.async_wait(kNoThrow);
  }
  StopLoops();
}

void Server::StopLoops() {
  io_.stop();
  background_.stop();
  for (auto& worker : workers_) worker->loop.stop();
}

Server::Worker& Server::NextWorker() { return *workers_[nextLoop_++ % workers_.size()]; }

void Server::CloseIdle(std::size_t count) {
  const std::size_t each = (count + workers_.size() - 1) / workers_.size();
  for (auto& worker : workers_) {
    asio::post(worker->loop, [&idle = worker->idle, each] { idle.CloseOldest(each); });
  }
}

Task<void> Server::Accept() {
  asio::steady_timer pause(io_);
  // A shutdown may close the acceptor while an accepted connection waits to
  // be dealt out; that one is still served, and accepting ends after it.
  while (acceptor_.is_open()) {
    Worker& worker = NextWorker();
    tcp::socket socket(worker.loop);
    auto [ec] = co_await acceptor_.async_accept(socket, kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && IsTransient(ec)) {
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) CloseIdle(closeAtOnce_);
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (ec) {
      failure_ = Error("serve: " + ec.message());
      StopLoops();
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    const std::size_t open = active_.fetch_add(1);
    if (open >= maxConnections_) {
      active_.fetch_sub(1);
      asio::co_spawn(executor, RefuseConnection(std::move(socket)), asio::detached);
      continue;
    }
    if (open >= crowded_ && (open - crowded_) % closeAtOnce_ == 0) CloseIdle(closeAtOnce_);
    asio::co_spawn(executor, ServeCounted(std::move(socket), worker.idle), asio::detached);
  }
}

Task<void> Server::RestIdle(asio::io_context& loop, IdleConnections& idle) {
  asio::steady_timer tick(loop);
  for (;;) {
    tick.expires_after(kRestCheck);
    auto [ec] = co_await tick.async_wait(kNoThrow);
    if (ec) co_return;
    idle.RestOlderThan(std::chrono::steady_clock::now() - kRestAfter);
  }
}

Task<void> Server::ServeCounted(tcp::socket socket, IdleConnections& idle) {
  struct CountDown {
    std::atomic<std::size_t>& active;
    ~CountDown() { active.fetch_sub(1); }
  } countDown{active_};
  co_await ServeConnection(std::move(socket), settings_, idle);
}

}  // namespace platform::http
