// libFuzzer target for the reply reader of the mail client: the input is
// everything a hostile mail server says, one write per line, over a loopback
// connection to a real send. The send ends with an error or success within
// its time limits, whatever the server says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/smtp/smtp.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::Task;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Offers whatever it is offered and answers every challenge.
class AnyAuth : public platform::smtp::Auth {
 public:
  platform::Result<platform::smtp::AuthStart> Start(const platform::smtp::ServerInfo& server) override {
    if (server.auth.empty()) return platform::Fail(platform::Error("no mechanism"));
    return platform::smtp::AuthStart{server.auth.front(), "aW5pdGlhbA=="};
  }
  platform::Result<std::string> Next(std::string_view, bool) override { return std::string("YW5zd2Vy"); }
};

std::vector<std::string_view> Lines(std::string_view input) {
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const auto size = end == std::string_view::npos ? input.size() : end + 1;
    lines.push_back(input.substr(0, size));
    input.remove_prefix(size);
  }
  return lines;
}

// Says the input to the one client, then listens until the client hangs up.
Task<void> Speak(tcp::acceptor& acceptor, std::vector<std::string_view> lines) {
  auto [acceptError, peer] = co_await acceptor.async_accept(kNoThrow);
  if (acceptError) co_return;
  for (auto line : lines) {
    auto [ec, written] = co_await asio::async_write(peer, asio::buffer(line), kNoThrow);
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  peer.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, read] = co_await peer.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) co_return;
  }
}

Task<void> Send(std::string address, bool& finished) {
  AnyAuth auth;
  platform::smtp::Options options;
  options.connectTimeout = std::chrono::milliseconds(500);
  options.replyTimeout = std::chrono::milliseconds(100);
  options.exchangeTimeout = std::chrono::seconds(1);
  (void)co_await platform::smtp::SendMail(std::move(address), &auth, "from@example.com", {"to@example.com"},
                                          "Subject: x\n\nbody\n", options);
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  static const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  bool finished = false;
  io.restart();
  asio::co_spawn(io, Speak(acceptor, Lines(std::string_view(reinterpret_cast<const char*>(data), size))),
                 asio::detached);
  asio::co_spawn(io, Send(address, finished), asio::detached);
  io.run();
  if (!finished) std::abort();
  return 0;
}
