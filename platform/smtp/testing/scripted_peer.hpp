#pragma once

// A scripted SMTP server for tests: it accepts one connection on 127.0.0.1,
// sends the greeting and then answers each line the client sends with the
// next reply of its script, recording what it received. After the last reply
// it answers nothing more (a stalled server) and records until the client
// hangs up. A peer may instead end its side of the stream after one reply
// (a half-close) and go on recording.

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/context/context.hpp"

namespace platform::smtp::testing {

class ScriptedPeer {
 public:
  // replies[0] is the greeting; each reply is sent as it stands plus CRLF, so
  // "250-a\r\n250 b" is a multi-line reply. After a 220 answer to STARTTLS the
  // peer runs a TLS server handshake with tls. With halfCloseAfter set, the
  // peer shuts down its sending side right after the reply of that index.
  explicit ScriptedPeer(std::vector<std::string> replies, boost::asio::ssl::context* tls = nullptr,
                        std::optional<std::size_t> halfCloseAfter = std::nullopt)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), halfCloseAfter_(halfCloseAfter) {
    boost::asio::co_spawn(io_, Serve(std::move(replies), tls),
                          [this](const std::exception_ptr&) { finished_.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedPeer() {
    io_.stop();
    thread_.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string Address(std::string_view host = "127.0.0.1") const {
    return fmt::format("{}:{}", host, acceptor_.local_endpoint().port());
  }

  // What the client sent, one entry per line without its CRLF, the data after
  // DATA as one entry with every byte; complete once the client has hung up.
  std::vector<std::string> Received() {
    finishedFuture_.wait_for(std::chrono::seconds(20));
    return received_;
  }

  bool Accepted() const { return accepted_; }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

  Task<void> Serve(std::vector<std::string> replies, boost::asio::ssl::context* tlsContext) {
    auto [acceptError, socket] = co_await acceptor_.async_accept(kAwait);
    if (acceptError) co_return;
    accepted_ = true;
    std::optional<boost::asio::ssl::stream<tcp::socket&>> tls;
    std::string buffer;

    auto send = [&](std::string bytes) -> Task<bool> {
      auto [ec, n] = tls ? co_await boost::asio::async_write(*tls, boost::asio::buffer(bytes), kAwait)
                         : co_await boost::asio::async_write(socket, boost::asio::buffer(bytes), kAwait);
      co_return !ec;
    };
    auto receive = [&](std::string_view delimiter) -> Task<std::optional<std::string>> {
      auto [ec, n] =
          tls ? co_await boost::asio::async_read_until(*tls, boost::asio::dynamic_buffer(buffer), delimiter, kAwait)
              : co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buffer), delimiter, kAwait);
      if (ec) co_return std::nullopt;
      std::string unit = buffer.substr(0, n);
      buffer.erase(0, n);
      co_return unit;
    };

    auto sent = [&](std::size_t index) -> Task<bool> {
      if (!co_await send(replies[index] + "\r\n")) co_return false;
      if (index == halfCloseAfter_) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return true;
    };

    if (replies.empty() || !co_await sent(0)) co_return;
    std::string lastCommand;
    for (std::size_t i = 1;; ++i) {
      const bool data = lastCommand == "DATA" && replies[i - 1].starts_with("354");
      auto unit = co_await receive(data ? "\r\n.\r\n" : "\r\n");
      if (!unit) co_return;
      if (!data) unit->resize(unit->size() - 2);
      received_.push_back(*unit);
      lastCommand = data ? "" : *unit;
      if (i >= replies.size()) continue;  // stalled: listen, answer nothing
      if (!co_await sent(i)) co_return;
      if (lastCommand == "STARTTLS" && replies[i].starts_with("220") && tlsContext != nullptr) {
        tls.emplace(socket, *tlsContext);
        auto [ec] = co_await tls->async_handshake(boost::asio::ssl::stream_base::server, kAwait);
        if (ec) co_return;
      }
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<std::size_t> halfCloseAfter_;
  std::thread thread_;
  std::promise<void> finished_;
  std::future<void> finishedFuture_ = finished_.get_future();
  std::atomic<bool> accepted_ = false;
  std::vector<std::string> received_;
};

}  // namespace platform::smtp::testing
