// libFuzzer target for a whole connection: the input is what a client sends,
// cut into several writes, through the real session, router, stages and a
// few handlers. The connection runs over a socket pair, so each input costs
// no network. Whatever arrives, the server answers with well-formed
// responses, or closes, and never crashes.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/app.hpp"
#include "platform/http/basic_auth.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/session.hpp"
#include "platform/http/static_files.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace platform::http;
using platform::Task;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

class EchoRenderer : public Renderer {
 public:
  platform::Result<std::string> Render(std::string_view view, const platform::view::Value&, std::string_view layout,
                                       std::string /*room*/) const override {
    return std::string(layout) + ":" + std::string(view);
  }
};

fs::path MakeStaticRoot() {
  auto root = fs::temp_directory_path() / ("velnorik-connection-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(root / "css");
  std::ofstream(root / "css" / "app.css") << "body{}";
  return root;
}

// The application a site would build: stages in front, a guarded group, and
// handlers that answer, fail, throw, render and redirect.
struct Site {
  Site() : app(Config{"fuzz", {}, &renderer}) {
    app.Use(kGetHead, "/", StaticFiles(MakeStaticRoot().string(), sweeps));
    app.Use(kAllMethods, "/", Cors());
    app.Use(kAllMethods, "/", Recovery());
    app.Add(kGetHead, "/", [](Ctx& ctx) -> Task<platform::Error> {
      ctx.Send("text/html; charset=utf-8", "<p>main</p>");
      co_return platform::Error();
    });
    app.Add(kGetHead, "/tag/:tag", [](Ctx& ctx) -> Task<platform::Error> {
      ctx.SetBody(std::string(ctx.Param("tag")));
      co_return platform::Error();
    });
    app.Add(kGetHead, "/article/:id<int>", [](Ctx& ctx) -> Task<platform::Error> {
      co_return ctx.Render("article", platform::view::Value(), "_layout");
    });
    app.Add(kAllMethods, "/fail", [](Ctx&) -> Task<platform::Error> { co_return platform::Error("failed"); });
    app.Add(kAllMethods, "/throw", [](Ctx&) -> Task<platform::Error> {
      throw std::runtime_error("thrown");
      co_return platform::Error();
    });
    auto admin = app.MakeGroup("/admin");
    admin.Use(kAllMethods, "", BasicAuth("admin", "s3cret"));
    admin.Add(kAllMethods, "/echo", [](Ctx& ctx) -> Task<platform::Error> {
      ctx.SetBody(ctx.Body());
      co_return platform::Error();
    });
    admin.Add(kAllMethods, "/close", [](Ctx& ctx) -> Task<platform::Error> {
      ctx.Res().close = true;
      co_return ctx.Redirect("/admin");
    });
    settings = ConnectionSettings{&app,
                                  &renderer,
                                  platform::Context{},
                                  std::chrono::seconds(1),
                                  std::chrono::seconds(1),
                                  std::chrono::seconds(1),
                                  &bodies,
                                  {}};
  }

  EchoRenderer renderer;
  asio::io_context sweeps;  // never run: kept files are not swept here
  App app;
  BodyBudget bodies{64 * 1024 * 1024};
  ConnectionSettings settings;
};

// The pieces the client writes: the first byte seeds where the rest is cut.
std::vector<std::string_view> Pieces(std::string_view input) {
  std::vector<std::string_view> pieces;
  if (input.empty()) return pieces;
  std::uint32_t state = static_cast<unsigned char>(input[0]) | 1u;
  input.remove_prefix(1);
  while (!input.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t size = std::min<std::size_t>(input.size(), 1 + (state >> 16) % 257);
    pieces.push_back(input.substr(0, size));
    input.remove_prefix(size);
  }
  return pieces;
}

Task<void> Send(local::socket& client, std::vector<std::string_view> pieces) {
  for (auto piece : pieces) {
    auto [ec, written] = co_await asio::async_write(client, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  client.shutdown(local::socket::shutdown_send, ignored);
}

Task<void> Receive(local::socket& client, std::string& received) {
  auto [ec, read] =
      co_await asio::async_read(client, asio::dynamic_buffer(received), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)read;
}

// Every answer has a status line and its framing; a HEAD answer announces a
// length it does not send, so only inputs without HEAD are checked to the end.
bool WellFormed(std::string_view received, bool mayHaveHead) {
  boost::beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(received.size()), asio::buffer(received)));
  while (buffer.size() > 0) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      const auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (used == 0 && (!ec || ec == bhttp::error::need_more)) {
        // Nothing more will come: the answer ends with the connection or is cut short.
        parser.put_eof(ec);
        if (ec) return mayHaveHead;
        break;
      }
      if (ec && ec != bhttp::error::need_more) return mayHaveHead;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site site;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  asio::io_context io;
  // The session takes a TCP socket; it only reads, writes and shuts down,
  // which a stream socket of the local domain does the same way.
  tcp::socket server(io);
  server.assign(tcp::v4(), fds[0]);
  local::socket client(io, local(), fds[1]);

  std::string received;
  IdleConnections idle;
  asio::co_spawn(io, ServeConnection(std::move(server), site.settings, idle), asio::detached);
  asio::co_spawn(io, Send(client, Pieces(input)), asio::detached);
  asio::co_spawn(io, Receive(client, received), asio::detached);
  io.run();

  if (!WellFormed(received, input.find("HEAD") != std::string_view::npos)) std::abort();
  return 0;
}
