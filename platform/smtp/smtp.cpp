/*
 * Sends one message over SMTP as a chain of coroutines. SendMail checks its input and spawns
 * Exchange on a strand; Exchange takes a Client through greeting, EHLO or HELO, STARTTLS,
 * authentication, envelope, data and QUIT, and stops at the first failure. Commands go out through
 * Write, and answers come back through ReadLine, ReadReply and Expect, which share one receive
 * buffer. Arm sets a deadline ahead of network work; when it passes, the watchdog closes the
 * socket, so the pending operation fails and IoError reports a time-out instead of the raw error.
 */
#include "platform/smtp/smtp.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/smtp/reply.hpp"
#include "platform/smtp/wire.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/text.hpp"

namespace platform::smtp {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Makes an operation return its error code in a tuple instead of throwing, so each step can turn
// it into an Error of its own.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kHelloName = "localhost";
// A hostile server gets no more than this much of our memory per reply.
constexpr std::size_t kMaxLineLength = 8 * 1024;
// A reply of exactly this many lines still passes; it fails when the last of them announces
// another.
constexpr std::size_t kMaxReplyLines = 100;

constexpr std::string_view kLineSpace = " \t\r\n";

bool IsIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Drops the reply where only success matters; a default Error tests as false, meaning no failure.
Error ErrorOf(const Result<Reply>& reply) { return reply ? Error{} : reply.error(); }

// The connection's I/O objects, shared with the watchdog, which closes them
// when a time limit passes; sharing keeps them alive for a late watchdog.
struct Transport {
  explicit Transport(const asio::any_io_executor& executor) : resolver(executor), socket(executor), timer(executor) {}

  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  // Declared before the stream that uses it, because members are destroyed in reverse order and
  // the stream must go first.
  std::optional<ssl::context> tlsContext;
  // Refers to the socket above instead of owning one, so closing that socket also ends TLS
  // traffic. Once this is set, ReadLine and Write go through it.
  std::optional<ssl::stream<tcp::socket&>> tls;
  // Set by the watchdog and not cleared again: after one time-out the whole connection is
  // finished.
  bool timedOut = false;
};

// One SMTP dialogue over one connection. Every step fails with the first
// error; the connection is closed when the client goes.
class Client {
 public:
  Client(const asio::any_io_executor& executor, std::string host, const Options& options)
      : transport_(std::make_shared<Transport>(executor)),
        host_(std::move(host)),
        options_(options),
        exchangeEnd_(Clock::now() + options.exchangeTimeout) {}
  // Cancelling the timer of a live io_context does not fail.
  ~Client() { Close(); }  // NOLINT(bugprone-exception-escape)
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The server speaks first, so the greeting is read without sending a command.
  Task<Error> Connect(const std::string& port) {
    if (auto err = co_await OpenConnection(port)) co_return err;
    co_return ErrorOf(co_await Expect(220, 220));
  }

  // EHLO, and HELO when the server does not take EHLO.
  Task<Error> Hello() {
    // After a time-out or the server's end of stream HELO would only fail again.
    if (auto err = co_await Ehlo(); !err || transport_->timedOut || streamEnded_) co_return err;
    co_return ErrorOf(co_await Command(fmt::format("HELO {}", kHelloName), 250, 250));
  }

  // Whether EHLO succeeded, so that extensions are known.
  bool SpeaksEsmtp() const { return extensions_.has_value(); }
  // False after a plain HELO too. Pass the keyword in upper case, the form in which extensions are
  // stored.
  bool HasExtension(std::string_view keyword) const { return extensions_ && extensions_->contains(keyword); }

  // The second EHLO replaces the extensions learned in the clear with those announced under TLS.
  // There is no HELO fallback here.
  Task<Error> StartTls() {
    if (auto err = ErrorOf(co_await Command("STARTTLS", 220, 220))) co_return err;
    if (auto err = co_await Handshake()) co_return err;
    co_return co_await Ehlo();
  }

  // Needs an AUTH entry in extensions_, which Mechanisms looks up without a check; Exchange makes
  // sure of it first.
  Task<Error> Authenticate(Auth& auth) {
    auto start = auth.Start(ServerInfo{host_, transport_->tls.has_value(), Mechanisms()});
    if (!start) {
      co_await Quit();
      co_return start.error();
    }
    // With an empty initial response the format leaves "AUTH LOGIN " with a trailing space, which
    // the trim removes.
    const std::string command{text::Trim(
        fmt::format("AUTH {} {}", start->mechanism, text::Base64Encode(start->initialResponse)), kLineSpace)};
    // The mechanism name comes from the caller's Auth; a line break in it would start a second
    // command.
    if (auto err = ValidateLine(command)) co_return err;
    auto reply = co_await Command(command);
    for (;;) {
      if (!reply) co_return reply.error();
      // Each reply passes through here, the final 235 included, so the authenticator can still
      // refuse after the server has accepted.
      auto answer = Answer(auth, *reply);
      if (!answer) {
        // The outcome of the cancel is dropped; the caller gets the error that caused it.
        co_await Abort();
        co_return answer.error();
      }
      if (reply->code == 235) co_return Error{};
      reply = co_await Command(text::Base64Encode(*answer));
    }
  }

  // Adds a parameter only for an extension the server announced. With both, the line ends in ">
  // BODY=8BITMIME SMTPUTF8"; after HELO it has neither.
  Task<Error> Mail(std::string_view from) {
    std::string command = fmt::format("MAIL FROM:<{}>", from);
    if (HasExtension("8BITMIME")) command += " BODY=8BITMIME";
    if (HasExtension("SMTPUTF8")) command += " SMTPUTF8";
    co_return ErrorOf(co_await Command(command, 250, 250));
  }

  // The range lets through 251, by which a server accepts a recipient it will forward to.
  Task<Error> Rcpt(std::string_view to) {
    co_return ErrorOf(co_await Command(fmt::format("RCPT TO:<{}>", to), 250, 259));
  }

  Task<Error> Data(std::string_view message) {
    if (auto err = ErrorOf(co_await Command("DATA", 354, 354))) co_return err;
    // Goes through Write and not Command, because EncodeData already supplies the closing dot
    // line.
    if (auto err = co_await Write(EncodeData(message))) co_return err;
    co_return ErrorOf(co_await Expect(250, 250));
  }

  // Closes the connection whatever the server answers, so no step may follow.
  Task<Error> Quit() {
    auto err = ErrorOf(co_await Command("QUIT", 221, 221));
    Close();
    co_return err;
  }

 private:
  // Turns a reply into the next line to send. Only the text of a 334 is Base64; that of a 235 is
  // passed on as it came, and any other code becomes the error.
  static Result<std::string> Answer(Auth& auth, const Reply& reply) {
    switch (reply.code) {
      case 334: {
        auto challenge = text::Base64Decode(reply.text);
        if (!challenge) return Fail(Error("smtp: malformed base64 in the server's challenge"));
        return auth.Next(*challenge, true);
      }
      case 235: return auth.Next(reply.text, false);
      default: return Fail(ReplyError(reply));
    }
  }

  // Cancels an authentication: "*", whose reply does not matter, then QUIT.
  Task<void> Abort() {
    co_await Command("*");
    co_await Quit();
  }

  // Splits the AUTH parameters at spaces. "PLAIN  LOGIN" yields PLAIN, leaves "  LOGIN", and the
  // trim at the top of the loop keeps the double space from producing an empty name.
  std::vector<std::string> Mechanisms() const {
    std::vector<std::string> mechanisms;
    const auto found = extensions_->find("AUTH");
    std::string_view rest = found->second;
    while (!(rest = text::Trim(rest, kLineSpace)).empty()) {
      // For the last word find gives npos, which the minimum turns into the remaining length.
      const auto end = std::min(rest.find(' '), rest.size());
      mechanisms.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    return mechanisms;
  }

  Task<Error> Ehlo() {
    auto reply = co_await Command(fmt::format("EHLO {}", kHelloName), 250, 250);
    if (!reply) co_return reply.error();
    // Reached only on success, so after a refused EHLO the field stays unset and SpeaksEsmtp is
    // false.
    extensions_ = ParseExtensions(reply->text);
    co_return Error{};
  }

  Task<Error> OpenConnection(const std::string& port) {
    Transport& t = *transport_;
    // One limit covers the name lookup and all connection attempts together.
    Arm(options_.connectTimeout);
    auto [resolveError, endpoints] = co_await t.resolver.async_resolve(host_, port, kAwait);
    if (resolveError) co_return IoError(fmt::format("resolving {}", host_), resolveError);
    // The error reported if the loop ends before any attempt was made.
    error_code connectError = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      // Without this, async_connect would reopen the socket the watchdog has just closed, with no
      // timer left to stop it.
      if (t.timedOut) break;
      error_code ignored;
      // A failed attempt leaves the socket open for its address family; closing it lets the next
      // attempt open one for IPv4 or IPv6 as needed.
      t.socket.close(ignored);
      std::tie(connectError) = co_await t.socket.async_connect(entry.endpoint(), kAwait);
      if (!connectError) co_return Error{};
    }
    co_return IoError(fmt::format("connecting to {}:{}", host_, port), connectError);
  }

  // The TLS client handshake, verifying the certificate for the host against
  // the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR apply).
  Task<Error> Handshake() {
    // Bytes that arrived before the handshake were not protected; a server
    // that sends them is trying to inject replies.
    if (!buffer_.empty()) co_return Error("smtp: the server sent data ahead of the TLS handshake");
    Transport& t = *transport_;
    if (auto err = MakeTlsStream(t)) co_return err;
    Arm(options_.replyTimeout);
    auto [ec] = co_await t.tls->async_handshake(ssl::stream_base::client, kAwait);
    if (!ec) co_return Error{};
    // The handshake error itself is generic; the verification result tells why a certificate was
    // refused. A time-out takes precedence over it.
    const long verifyResult = SSL_get_verify_result(t.tls->native_handle());
    if (!t.timedOut && verifyResult != X509_V_OK) {
      co_return Error(fmt::format("smtp: TLS handshake with {}: certificate verification failed: {}", host_,
                                  X509_verify_cert_error_string(verifyResult)));
    }
    co_return IoError(fmt::format("TLS handshake with {}", host_), ec);
  }

  // The context is configured before the stream is made, because a stream takes over the verify
  // mode and protocol versions at creation. The host check is set on the stream itself.
  Error MakeTlsStream(Transport& t) const {
    Error failed(fmt::format("smtp: cannot set up TLS for {}", host_));
    try {
      t.tlsContext.emplace(ssl::context::tls_client);
    } catch (const boost::system::system_error&) {
      return failed;
    }
    error_code ec;
    t.tlsContext->set_default_verify_paths(ec);
    if (ec) return Error(fmt::format("smtp: cannot load the trust store: {}", ec.message()));
    t.tlsContext->set_verify_mode(ssl::verify_peer);
    if (SSL_CTX_set_min_proto_version(t.tlsContext->native_handle(), TLS1_2_VERSION) != 1) return failed;
    t.tls.emplace(t.socket, *t.tlsContext);
    SSL* handle = t.tls->native_handle();
    // An address is matched against the certificate's IP entries. A name is matched against its
    // host names and also sent as the server name indication, which does not allow literal
    // addresses.
    const bool configured =
        IsIpAddress(host_)
            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host_.c_str()) == 1
            : SSL_set1_host(handle, host_.c_str()) == 1 && SSL_set_tlsext_host_name(handle, host_.c_str()) == 1;
    return configured ? Error{} : failed;
  }

  // Adds the line end itself, so line must contain none. Both bounds are inclusive.
  Task<Result<Reply>> Command(std::string_view line, int low, int high) {
    // Nothing would answer: a command then could only wait for its time limit.
    if (streamEnded_) co_return Fail(Error("smtp: the server has closed the connection"));
    if (auto err = co_await Write(fmt::format("{}\r\n", line))) co_return Fail(err);
    co_return co_await Expect(low, high);
  }
  // A command whose reply is taken whatever its code.
  Task<Result<Reply>> Command(std::string_view line) { co_return co_await Command(line, 0, 999); }

  // A failed read passes through unchanged; a well-formed reply outside the range becomes an error
  // with its code and text.
  Task<Result<Reply>> Expect(int low, int high) {
    auto reply = co_await ReadReply();
    if (reply && (reply->code < low || reply->code > high)) co_return Fail(ReplyError(*reply));
    co_return reply;
  }

  Task<Result<Reply>> ReadReply() {
    // Set once for the whole reply, so a server that sends it line by line gains no extra time.
    Arm(options_.replyTimeout);
    Reply reply;
    for (std::size_t count = 1;; ++count) {
      auto line = co_await ReadLine();
      if (!line) co_return Fail(line.error());
      auto parsed = ParseReplyLine(*line);
      if (!parsed) co_return Fail(parsed.error());
      if (count == 1) {
        reply.code = parsed->code;
      } else if (parsed->code != reply.code) {
        co_return Fail(Error("smtp: malformed reply: the code changed within a multi-line reply"));
      } else {
        // Joins the texts with line feeds, which ParseExtensions relies on to tell the lines
        // apart.
        reply.text += '\n';
      }
      reply.text += parsed->text;
      if (!parsed->more) co_return reply;
      if (count == kMaxReplyLines) {
        co_return Fail(Error(fmt::format("smtp: malformed reply: more than {} lines", kMaxReplyLines)));
      }
    }
  }

  // Returns one line without its line end. Bytes after the line feed stay in buffer_ for the next
  // call.
  Task<Result<std::string>> ReadLine() {
    for (;;) {
      const auto end = buffer_.find('\n');
      // The test comes before each read, so an unfinished line can grow to at most 8192 + 4096 =
      // 12288 bytes.
      const bool tooLong = end == std::string::npos ? buffer_.size() > kMaxLineLength : end > kMaxLineLength;
      if (tooLong) {
        co_return Fail(Error(fmt::format("smtp: malformed reply: a line longer than {} bytes", kMaxLineLength)));
      }
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // Lines that end in a bare line feed are accepted as well.
        if (line.ends_with('\r')) line.pop_back();
        co_return line;
      }
      std::array<char, 4096> chunk;
      auto [ec, size] = transport_->tls ? co_await transport_->tls->async_read_some(asio::buffer(chunk), kAwait)
                                        : co_await transport_->socket.async_read_some(asio::buffer(chunk), kAwait);
      if (ec) {
        // A TLS stream cut off without a closing message counts as an end too; Command then
        // refuses to send more.
        streamEnded_ = ec == asio::error::eof || ec == ssl::error::stream_truncated;
        co_return Fail(IoError("reading the reply", ec));
      }
      buffer_.append(chunk.data(), size);
    }
  }

  // Takes the bytes by value so that they live in the coroutine frame until the asynchronous write
  // is done.
  Task<Error> Write(std::string bytes) {
    Arm(options_.replyTimeout);
    auto [ec, size] = transport_->tls ? co_await asio::async_write(*transport_->tls, asio::buffer(bytes), kAwait)
                                      : co_await asio::async_write(transport_->socket, asio::buffer(bytes), kAwait);
    co_return ec ? IoError("sending", ec) : Error{};
  }

  // Gives the next step limit of its own, never beyond the end of the exchange.
  void Arm(Clock::duration limit) {
    Transport& t = *transport_;
    // Moving the expiry cancels the previous wait, so one deadline is active at a time. 45 seconds
    // into a 60-second exchange, a 30-second limit is cut to 15.
    t.timer.expires_at(std::min(Clock::now() + limit, exchangeEnd_));
    t.timer.async_wait([transport = transport_](error_code ec) {
      // A wait that had already expired when the timer was re-armed arrives without an error; only
      // the later expiry shows that it is stale.
      if (ec || transport->timer.expiry() > Clock::now()) return;  // cancelled or re-armed
      transport->timedOut = true;
      // The watchdog does not know which step is pending, so it ends a lookup and any socket
      // operation alike.
      transport->resolver.cancel();
      error_code ignored;
      transport->socket.close(ignored);
    });
  }

  Error IoError(std::string_view during, const error_code& ec) const {
    if (transport_->timedOut) return Error(fmt::format("smtp: timed out {}", during));
    return Error(fmt::format("smtp: {}: {}", during, ec.message()));
  }

  // May run twice, from Quit and from the destructor. Cancelling the timer keeps the event loop
  // from waiting out the last deadline.
  void Close() {
    transport_->timer.cancel();
    error_code ignored;
    transport_->socket.close(ignored);
  }

  std::shared_ptr<Transport> transport_;
  std::string host_;
  Options options_;
  Clock::time_point exchangeEnd_;
  // Unset until an EHLO succeeds; set but empty when the server offers nothing.
  std::optional<Extensions> extensions_;
  std::string buffer_;
  bool streamEnded_ = false;
};

// The arguments are held by value in the coroutine frame, but auth is a plain pointer and must
// outlive the exchange.
Task<Error> Exchange(HostPort address, Auth* auth, std::string from, std::vector<std::string> to, std::string message,
                     Options options) {
  Client client(co_await asio::this_coro::executor, address.host, options);
  if (auto err = co_await client.Connect(address.port)) co_return err;
  if (auto err = co_await client.Hello()) co_return err;
  // Once STARTTLS is offered, its failure ends the exchange; the client does not carry on in the
  // clear.
  if (client.HasExtension("STARTTLS")) {
    if (auto err = co_await client.StartTls()) co_return err;
  }
  // Comes after STARTTLS, so the authenticator sees the final TLS state and mechanisms. A server
  // that took only HELO gets the message without authentication.
  if (auth != nullptr && client.SpeaksEsmtp()) {
    if (!client.HasExtension("AUTH")) co_return Error("smtp: server doesn't support AUTH");
    if (auto err = co_await client.Authenticate(*auth)) co_return err;
  }
  if (auto err = co_await client.Mail(from)) co_return err;
  // One refused recipient ends the exchange before DATA, so none of them gets the message.
  for (const auto& recipient : to) {
    if (auto err = co_await client.Rcpt(recipient)) co_return err;
  }
  if (auto err = co_await client.Data(message)) co_return err;
  co_return co_await client.Quit();
}

}  // namespace

Error ValidateLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) return Error("smtp: A line must not contain CR or LF");
  return {};
}

Task<Error> SendMail(std::string address, Auth* auth, std::string from, std::vector<std::string> to,
                     std::string message, Options options) {
  // Done before any network work, so bad input opens no connection.
  if (auto err = ValidateLine(from)) co_return err;
  for (const auto& recipient : to) {
    if (auto err = ValidateLine(recipient)) co_return err;
  }
  auto hostPort = SplitHostPort(address);
  if (!hostPort) co_return hostPort.error();
  // The watchdog and the dialogue share the connection; a strand keeps them
  // from running at the same time on a multi-threaded event loop.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // An exception inside Exchange, for example from the caller's Auth, is rethrown at this co_await
  // and returned as an Error.
  try {
    co_return co_await asio::co_spawn(
        strand, Exchange(std::move(*hostPort), auth, std::move(from), std::move(to), std::move(message), options),
        asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Error(fmt::format("smtp: {}", e.what()));
  }
}

}  // namespace platform::smtp
