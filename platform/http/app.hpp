#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/http/ctx.hpp"

namespace platform::http {

// The nine methods, in the order in which "Allow" lists them.
inline constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                             "CONNECT", "OPTIONS", "TRACE", "PATCH"};
using Methods = std::vector<std::string_view>;
inline const Methods kAllMethods(kMethods.begin(), kMethods.end());
inline const Methods kGetHead = {"GET", "HEAD"};

// Turns an error into an answer; an error it returns gives 500 "Internal Server Error".
using ErrorHandler = std::function<Task<Error>(Ctx&, const Error&)>;

struct Config {
  std::string name;
  ErrorHandler errorHandler;
  const Renderer* renderer = nullptr;
  // Connections served at once; one more is answered 503 and closed.
  std::size_t maxConnections = 262144;
  // How long a request may take to arrive whole, head and body, from its
  // first byte; past it the answer is 408.
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(60);
  // How long a new connection may wait before its first byte, and a kept-alive
  // one between requests, before it is closed without an answer.
  std::chrono::steady_clock::duration firstByteTimeout = std::chrono::seconds(20);
  std::chrono::steady_clock::duration keepAliveTimeout = std::chrono::seconds(75);
  // Bytes of request bodies held at once by all connections; a body that
  // would pass it is answered 503 unread and its connection closed.
  std::uint64_t bodyMemoryLimit = 64 * 1024 * 1024;
  // Network threads; 0 runs one per CPU the process may use.
  unsigned threads = 0;
  // Request paths, compared exactly, whose bodies may be longer than the
  // 4 MiB of every other request (a file upload with its form around it).
  std::map<std::string, std::uint64_t, std::less<>> bodyLimits = {};
};

// One answered request, as the request log and the metrics see it.
struct Answered {
  const Ctx& ctx;
  std::string_view client;                   // the peer's IP address
  std::uint64_t bodyBytes;                   // the body bytes the answer sends
  std::chrono::steady_clock::duration took;  // from the request's first byte until its answer was ready
};
using AnswerObserver = std::function<void(const Answered&)>;

class App;

// Routes registered under a common path prefix.
class Group {
 public:
  Group(App& app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
  void Use(const Methods& methods, std::string_view prefix, Handler stage);
  void Add(const Methods& methods, std::string_view pattern, Handler handler);

 private:
  App& app_;
  std::string prefix_;
};

class App {
 public:
  explicit App(Config config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A stage matches every prepared path that begins with prefix ("" or "/":
  // every path) and either answers or passes on with ctx.Next().
  void Use(const Methods& methods, std::string_view prefix, Handler stage);
  void Use(const Methods& methods, std::string_view prefix, PlainStage stage);
  // A route matches the whole prepared path against its pattern; ":name"
  // captures a segment, ":name<int>" only a signed 64-bit integer.
  // A route for GET answers HEAD as well.
  void Add(const Methods& methods, std::string_view pattern, Handler handler);
  Group MakeGroup(std::string prefix) { return Group(*this, std::move(prefix)); }
  // The patterns of every route added so far.
  std::vector<std::string> Routes() const;

  // Runs one request through the routes and the error handler and leaves the
  // answer in ctx.Res(). The server calls it for each request; tests may too.
  Task<void> Dispatch(Ctx& ctx);
  // Runs a request whose body is still unread as far as its route: true when
  // a stage or the route table answered it (a refusal, not found), with the
  // answer in ctx.Res(); false when its route is to run with the body.
  Task<bool> DispatchHead(Ctx& ctx);
  // Registers an observer of every answered request; before Run() only. It
  // runs on the network thread that answered, so it must not block.
  void OnAnswered(AnswerObserver observer);
  // Called by the server once per answer.
  void Report(const Answered& answered) const;
  // Hands an error raised outside any route (while reading a request) to the
  // error handler and leaves the answer in ctx.Res().
  Task<void> HandleError(Ctx& ctx, const Error& error);

  // The event loop, on a thread of its own, for background tasks: it serves
  // and accepts no connection, so a slow task delays no request.
  boost::asio::io_context& BackgroundLoop();
  // The connections being served now.
  std::size_t OpenConnections() const;

  // Listens on address (":" and a port; an empty port takes any free port),
  // IPv4, all local addresses, and serves until serving fails.
  Error Listen(std::string_view address);
  // The two halves of Listen. Bind opens the listening socket and returns
  // its port; an IPv4 address may stand before the ":" ("127.0.0.1:0").
  Result<unsigned short> Bind(std::string_view address);
  // Accepts on the calling thread and serves the connections on the network
  // threads (Config::threads) until Stop(), Shutdown() or a failure.
  Error Run();
  // Makes Run() return; open connections are dropped. Safe from any thread.
  void Stop();
  // Stops accepting, lets the requests in flight finish for at most grace,
  // closes idle connections and makes Run() return. Safe from any thread.
  void Shutdown(std::chrono::steady_clock::duration grace);
  bool ShuttingDown() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
