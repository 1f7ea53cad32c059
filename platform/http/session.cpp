#include "platform/http/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <memory_resource>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "platform/http/app.hpp"
#include "platform/http/deadline.hpp"
#include "platform/http/http_date.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// A request's head is parsed into memory of its own frame (kHeadMemory), so
// that its target and fields allocate nothing.
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using RequestParser = bhttp::request_parser<bhttp::string_body, HeadAllocator>;
using RequestHeader = bhttp::request_header<bhttp::basic_fields<HeadAllocator>>;

constexpr std::size_t kHeaderLimit = 4096;
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;
// Room for one full header and the start of a pipelined next request; a
// chunk-size line must fit in it too.
constexpr std::size_t kReadBufferSize = 2 * kHeaderLimit;
// Before a close the answer is written and the client's late bytes are read
// and dropped for at most this long, so that the close does not reset the
// connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
// Room for a request's target and fields beside its parser; a longer head
// takes the rest in HeadBlocks. Small enough that the request's frame stays
// within the kilobyte up to which Asio reuses a freed frame.
constexpr std::size_t kHeadMemory = 256;
// The blocks of longer heads: a browser's head of some 700 bytes takes two,
// and a loop reads a batch of ready requests at once.
constexpr std::size_t kHeadBlock = 2048;
constexpr std::size_t kKeptHeadBlocks = 32;
// Room made at once for the fields of an answer: a page's stages and handler
// set about half of it.
constexpr std::size_t kAnswerFields = 8;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";
constexpr std::string_view kOverLimitText = "The connection cannot be served because Server.Concurrency limit exceeded";
constexpr std::string_view kBodiesOverLimitText =
    "The request cannot be served now because too many request bodies are being received";

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Trivially destroyed, so still readable when a head's memory goes away
// after its thread's kept blocks have.
thread_local bool keptHeadBlocksGone = false;
struct KeptHeadBlocks {
  std::vector<void*> blocks;
  ~KeptHeadBlocks() {
    for (void* block : blocks) ::operator delete(block, kHeadBlock);
    keptHeadBlocksGone = true;
  }
};
thread_local KeptHeadBlocks keptHeadBlocks;

// The memory of request heads beyond their frame's: blocks of kHeadBlock
// bytes that a thread keeps when a head lets them go and hands to its next
// heads, so that a browser's request allocates none once its loop has read
// a few; a larger piece is the heap's. A block may go back on another thread
// than it came from, or after its own thread's kept blocks are gone.
class HeadBlocks final : public std::pmr::memory_resource {
  static bool IsBlock(std::size_t bytes, std::size_t alignment) {
    return bytes <= kHeadBlock && alignment <= alignof(std::max_align_t);
  }

  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (!IsBlock(bytes, alignment)) return ::operator new(bytes, std::align_val_t(alignment));
    auto& blocks = keptHeadBlocks.blocks;
    if (keptHeadBlocksGone || blocks.empty()) return ::operator new(kHeadBlock);
    void* block = blocks.back();
    blocks.pop_back();
    return block;
  }

  void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) override {
    if (!IsBlock(bytes, alignment)) return ::operator delete(memory, bytes, std::align_val_t(alignment));
    auto& blocks = keptHeadBlocks.blocks;
    if (keptHeadBlocksGone || blocks.size() >= kKeptHeadBlocks) return ::operator delete(memory, kHeadBlock);
    if (blocks.capacity() == 0) blocks.reserve(kKeptHeadBlocks);
    blocks.push_back(memory);
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

std::pmr::memory_resource* HeadBlockMemory() {
  static HeadBlocks blocks;
  return &blocks;
}

// The client is gone or the socket failed: nobody to answer, just close.
const Error kConnectionLost("connection lost");

Error BadRequest() { return Error::Http(400, "Bad Request"); }

// The Date field, built at most once a second per thread.
std::string_view HttpDate() {
  thread_local std::time_t builtFor = -1;
  thread_local std::string text;
  if (const std::time_t now = std::time(nullptr); now != builtFor) {
    text = FormatHttpDate(now);
    builtFor = now;
  }
  return text;
}

bool AllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

bool SendsBody(const Response& response, bool headRequest) {
  return !response.omitBody && !headRequest && AllowsBody(response.status);
}

// Fields the server writes itself from the answer it sends.
bool IsServerOwned(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection") || beast::iequals(name, "Date");
}

// A field that would break the header apart is never written.
bool IsWritable(std::string_view text) { return text.find_first_of("\r\n", 0, 3) == std::string_view::npos; }

void AppendNumber(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

std::uint64_t BodySize(const Response& response) {
  if (const auto* file = std::get_if<FileBody>(&response.body)) return file->size;
  return std::get<std::string>(response.body).size();
}

// Where the two fields that change from answer to answer sit in a head.
struct HeadMarks {
  std::size_t date = 0;
  std::size_t dateEnd = 0;
  std::size_t length = 0;  // Content-Length's value, when hasLength
  std::size_t lengthEnd = 0;
  bool hasLength = false;
};

// Serialises the status line and header fields of response into out.
void WriteHead(std::string& out, const Response& response, bool keepAlive, bool http10, std::uint64_t size,
               HeadMarks& marks) {
  int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.starts_with('<')) reason = {};  // a code without a standard phrase
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += reason;
  out += "\r\nDate: ";
  marks.date = out.size();
  out += HttpDate();
  marks.dateEnd = out.size();
  out += "\r\n";
  for (const auto& [name, value] : response.headers.All()) {
    if (IsServerOwned(name) || !IsWritable(name) || !IsWritable(value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (size > 0 && !response.headers.Has("Content-Type")) {
    out += "Content-Type: ";
    out += kDefaultContentType;
    out += "\r\n";
  }
  marks.hasLength = AllowsBody(status);
  if (marks.hasLength) {
    out += "Content-Length: ";
    marks.length = out.size();
    AppendNumber(out, size);
    marks.lengthEnd = out.size();
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// The head of one kind of answer (status, fields, framing), kept with the
// places of Date and Content-Length.
struct HeadKind {
  bool built = false;
  std::size_t key = 0;
  int status = 0;
  bool keepAlive = false;
  bool http10 = false;
  bool hasBody = false;
  std::vector<HeaderField> fields;
  std::string head;
  HeadMarks marks;

  bool Matches(std::size_t otherKey, const Response& response, bool otherKeepAlive, bool otherHttp10,
               bool otherHasBody) const {
    return built && key == otherKey && status == response.status && keepAlive == otherKeepAlive &&
           http10 == otherHttp10 && hasBody == otherHasBody && fields == response.headers.All();
  }

  void AppendTo(std::string& out, std::uint64_t size) const {
    const std::string_view text = head;
    out += text.substr(0, marks.date);
    out += HttpDate();
    if (!marks.hasLength) {
      out += text.substr(marks.dateEnd);
      return;
    }
    out += text.substr(marks.dateEnd, marks.length - marks.dateEnd);
    AppendNumber(out, size);
    out += text.substr(marks.lengthEnd);
  }
};

// Up to the last eight bytes of text, as one number.
std::uint64_t LastBytes(std::string_view text) {
  std::uint64_t bytes = 0;
  if (text.size() >= sizeof(bytes)) {
    std::memcpy(&bytes, text.data() + text.size() - sizeof(bytes), sizeof(bytes));
    return bytes;
  }
  for (const char c : text) bytes = bytes << 8 | static_cast<unsigned char>(c);
  return bytes;
}

// A kind's key tells each field by the sizes of its name and value and the
// value's last bytes, where the values that differ between answers of one
// kind differ (a page's ETag ends in the number of its build). Kinds whose
// keys collide cost only the comparison of their fields.
std::size_t KindKey(const Response& response, bool keepAlive, bool http10, bool hasBody) {
  constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15;  // odd, its bits spread
  std::uint64_t key =
      static_cast<std::uint64_t>(response.status) * 8 + (keepAlive ? 4 : 0) + (http10 ? 2 : 0) + (hasBody ? 1 : 0);
  for (const auto& [name, value] : response.headers.All()) {
    key = (key ^ (name.View().size() << 32 | value.View().size())) * kMix;
    key = (key ^ LastBytes(value)) * kMix;
  }
  return key;
}

// The heads of the kinds of answer that a network thread sent more than
// once lately: such a head is built once, and each answer of its kind fills
// in only Date and Content-Length. A kind seen once is written directly, so
// that answers which never repeat (a page's own ETag) copy nothing.
class HeadCache {
 public:
  void Append(std::string& out, const Response& response, bool keepAlive, bool http10) {
    const std::uint64_t size = BodySize(response);
    const bool hasBody = size > 0;
    const std::size_t key = KindKey(response, keepAlive, http10, hasBody);
    for (const auto& kind : kinds_) {
      if (!kind.Matches(key, response, keepAlive, http10, hasBody)) continue;
      kind.AppendTo(out, size);
      return;
    }
    if (std::ranges::find(seen_, key) == seen_.end()) {
      seen_[nextSeen_++ % kSize] = key;
      HeadMarks unused;
      WriteHead(out, response, keepAlive, http10, size, unused);
      return;
    }
    HeadKind& kind = kinds_[nextKind_++ % kSize];
    kind = HeadKind{true, key, response.status, keepAlive, http10, hasBody, response.headers.All(), {}, {}};
    WriteHead(kind.head, response, keepAlive, http10, size, kind.marks);
    kind.AppendTo(out, size);
  }

 private:
  static constexpr std::size_t kSize = 8;
  std::array<HeadKind, kSize> kinds_;
  std::array<std::size_t, kSize> seen_{};  // the keys of kinds written directly
  std::size_t nextKind_ = 0;
  std::size_t nextSeen_ = 0;
};

// Serialises the status line and header fields of response into out.
void AppendHead(std::string& out, const Response& response, unsigned version, bool keepAlive) {
  thread_local HeadCache heads;
  heads.Append(out, response, keepAlive, version == 10);
}

// Request framing that two readers could take two ways is refused before any
// body is read: it is how requests are smuggled past a proxy. The fields that
// decide it are found in one pass over the head.
bool HasAmbiguousFraming(const RequestHeader& header) {
  unsigned version = header.version();
  if (version != 10 && version != 11) return true;
  std::size_t transferEncodings = 0;
  std::size_t contentLengths = 0;
  std::size_t hosts = 0;
  std::size_t authorizations = 0;
  std::string_view transferEncoding;  // the first of each
  std::string_view host;
  for (const auto& field : header) {
    switch (field.name()) {
      case bhttp::field::transfer_encoding:
        if (transferEncodings++ == 0) transferEncoding = field.value();
        break;
      case bhttp::field::content_length: ++contentLengths; break;
      case bhttp::field::host:
        if (hosts++ == 0) host = field.value();
        break;
      case bhttp::field::authorization: ++authorizations; break;
      default: break;
    }
  }
  if (transferEncodings > 0 &&
      (version == 10 || contentLengths > 0 || transferEncodings > 1 || !beast::iequals(transferEncoding, "chunked"))) {
    return true;
  }
  // "Host: a, b" names two hosts as surely as two Host lines do.
  if (hosts > 1 || (hosts == 0 && version == 11) || host.contains(',')) return true;
  return authorizations > 1;
}

bool ExpectsContinue(const RequestHeader& header) {
  return header.version() == 11 && beast::iequals(header[bhttp::field::expect], "100-continue");
}

// The path and query of a target in absolute form ("http://host/a?b"), which
// a client may send instead of the origin form ("/a?b").
std::string_view OriginForm(std::string_view target) {
  auto schemeEnd = target.find("://");
  if (target.starts_with('/') || schemeEnd == std::string_view::npos) return target;
  std::string_view scheme = target.substr(0, schemeEnd);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return target;
  auto pathStart = target.find_first_of("/?", schemeEnd + 3);
  if (pathStart == std::string_view::npos) return "/";
  return target.substr(pathStart);
}

Request RequestFromHeader(const RequestHeader& header) {
  Request request;
  request.method = std::string(header.method_string());
  request.target = CopyText(OriginForm(header.target()));
  if (request.target.starts_with('?')) request.target.insert(0, 1, '/');
  request.version = header.version();
  request.headers.Reserve(static_cast<std::size_t>(std::distance(header.begin(), header.end())));
  for (const auto& field : header)
    request.headers.Add(std::string_view(field.name_string()), std::string_view(field.value()));
  return request;
}

// The peer's address and port, or nothing when the socket no longer knows them.
std::optional<tcp::endpoint> Peer(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

Error ReadError(const boost::system::error_code& ec, const RequestParser& parser) {
  // A client that left before its request was whole awaits no answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return kConnectionLost;
  if (ec == bhttp::error::header_limit || (ec == bhttp::error::buffer_overflow && !parser.is_header_done())) {
    return Error::Http(431, "Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) return Error::Http(413, "Request Entity Too Large");
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return BadRequest();
  return kConnectionLost;
}

// The share of the body budget that one request's body holds, given back
// when the request is done with.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  ~BodyReservation() { budget_.Give(held_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // False when the budget has no room for a body of size bytes.
  bool GrowTo(std::uint64_t size) {
    if (size <= held_) return true;
    if (!budget_.Take(size - held_)) return false;
    held_ = size;
    return true;
  }

 private:
  BodyBudget& budget_;
  std::uint64_t held_ = 0;
};

// A 503 in plain text: the server, not the request, is the reason.
Response Unavailable(std::string_view text) {
  Response response;
  response.status = 503;
  response.headers.Set("Content-Type", std::string(kDefaultContentType));
  response.body = std::string(text);
  return response;
}

// One accepted connection, from its first byte to its close.
class Connection {
 public:
  Connection(tcp::socket socket, const ConnectionSettings* settings, IdleConnections* idle)
      : socket_(std::move(socket)),
        deadline_(socket_),
        buffer_(kReadBufferSize),
        settings_(settings),
        idle_(idle),
        peer_(Peer(socket_)),
        remoteAddress_(peer_ ? peer_->address().to_string() : std::string()) {}

  Task<void> Serve() {
    co_await EndingHere(ServeRequests());
    Close();
  }

  Task<void> Refuse() {
    co_await EndingHere(AnswerAndClose(Unavailable(kOverLimitText), false));
    Close();
  }

 private:
  // Runs part of the connection's life; whatever it throws ends this
  // connection only, not the loop that serves others, and leaves a trace.
  Task<void> EndingHere(Task<void> part) {
    try {
      co_await std::move(part);
    } catch (const std::exception& e) {
      LogEnd(e.what());
    } catch (...) {
      LogEnd("an exception of unknown type");
    }
  }

  void LogEnd(std::string_view what) const {
    const std::string peer = peer_ ? fmt::format("{}:{}", remoteAddress_, peer_->port()) : std::string("-");
    log::Print(fmt::format("connection {} ended by an exception: {}", peer, log::Escape(what, 500)));
  }

  Task<void> ServeRequests() {
    auto patience = settings_->firstByteTimeout;
    for (;;) {
      if (!co_await AwaitRequest(patience)) co_return;
      if (!co_await ServeRequest()) co_return;
      patience = settings_->keepAliveTimeout;
    }
  }

  // Reads one request, dispatches it and answers; false when the connection
  // is to close. What a request needs lives in this frame, so that an idle
  // connection holds none of it.
  Task<bool> ServeRequest() {
    requestBegan_ = Clock::now();
    std::array<std::byte, kHeadMemory> headMemory;
    std::pmr::monotonic_buffer_resource headResource(headMemory.data(), headMemory.size(), HeadBlockMemory());
    RequestParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator(&headResource)));
    parser.header_limit(kHeaderLimit);
    parser.body_limit(LargestBodyLimit());
    BodyReservation body(*settings_->bodies);
    if (!co_await ReadRequest(parser, body)) co_return false;
    co_return co_await Answer(TakeRequest(parser), parser.get().keep_alive());
  }

  // Dispatches a request that was read whole and answers it; false when the
  // connection is to close. A frame apart from the parser's: Asio reuses
  // freed frames only up to about a kilobyte, and the two together are more.
  Task<bool> Answer(Request request, bool keepAlive) {
    Ctx ctx(std::move(request), settings_->renderer, settings_->context);
    ctx.Res().headers.Reserve(kAnswerFields);
    co_await settings_->app->Dispatch(ctx);
    Report(ctx);
    keepAlive = keepAlive && !ctx.Res().close && !settings_->draining.stop_requested();
    if (!keepAlive) {
      co_await AnswerAndClose(ctx.Res(), ctx.Method() == "HEAD");
      co_return false;
    }
    co_return co_await Write(ctx.Res(), ctx.Req().version, true, ctx.Method() == "HEAD");
  }

  // The request read into parser, with its body taken from it.
  Request TakeRequest(RequestParser& parser) const {
    Request request = RequestFromHeader(parser.get());
    request.body = std::move(parser.get().body());
    request.remoteAddress = remoteAddress_;
    return request;
  }

  std::uint64_t BodyLimitFor(std::string_view target) const {
    const auto limit = settings_->bodyLimits.find(target.substr(0, target.find('?')));
    return limit == settings_->bodyLimits.end() ? kBodyLimit : limit->second;
  }

  std::uint64_t LargestBodyLimit() const {
    std::uint64_t largest = kBodyLimit;
    for (const auto& [path, limit] : settings_->bodyLimits) largest = std::max(largest, limit);
    return largest;
  }

  // Reads the first bytes of a request for at most patience, standing in the
  // idle list meanwhile; false when the connection is to close quietly. The
  // read is tried at once rather than after a wait for readiness, which
  // would make the event loop re-arm the socket for every request; a
  // connection idle for a while is asked to rest: it gives its buffers back
  // and waits for readiness instead. While the server shuts down, only a
  // request that has begun to arrive is waited for.
  Task<bool> AwaitRequest(Clock::duration patience) {
    if (buffer_.size() > 0) co_return true;  // pipelined behind the last one
    if (settings_->draining.stop_requested() && !HasBytesWaiting()) co_return false;
    deadline_.Arm(patience);
    auto place = idle_->Enter(socket_);
    auto [ec, read] =
        co_await socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadBufferSize)), kNoThrow);
    buffer_.commit(read);
    if (ec == asio::error::operation_aborted && place->toRest && !place->closing && !deadline_.Passed()) {
      buffer_.shrink_to_fit();
      std::string().swap(out_);
      place->resting = true;
      std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
    }
    idle_->Leave(place);
    if (ec && settings_->draining.stop_requested() && !deadline_.Passed() && HasBytesWaiting()) co_return true;
    co_return !ec;
  }

  bool HasBytesWaiting() {
    boost::system::error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }

  void Report(const Ctx& ctx) {
    const Response& response = ctx.Res();
    const std::uint64_t bytes = SendsBody(response, ctx.Method() == "HEAD") ? BodySize(response) : 0;
    const std::string_view client = remoteAddress_.empty() ? std::string_view("-") : std::string_view(remoteAddress_);
    settings_->app->Report({ctx, client, bytes, Clock::now() - requestBegan_});
  }

  // Reads one request into parser, head and body within the request
  // time-out from its first byte. False when the connection ends instead:
  // the client left, or the request was answered from its head alone.
  Task<bool> ReadRequest(RequestParser& parser, BodyReservation& body) {
    deadline_.Arm(settings_->requestTimeout);
    auto [headerError, headerBytes] = co_await bhttp::async_read_header(socket_, buffer_, parser, kNoThrow);
    if (headerError) co_return co_await EndWithError(parser, Failure(headerError, parser));
    if (HasAmbiguousFraming(parser.get())) co_return co_await EndWithError(parser, BadRequest());
    // The parser was given the largest limit of any path; this path's own
    // applies from here on, before any of the body is asked for.
    const std::uint64_t limit = BodyLimitFor(parser.get().target());
    if (parser.content_length() && *parser.content_length() > limit) {
      co_return co_await EndWithError(parser, ReadError(bhttp::make_error_code(bhttp::error::body_limit), parser));
    }
    parser.body_limit(limit);
    if (!parser.is_done() && !co_await AdmitBody(parser, body)) co_return false;
    while (!parser.is_done()) {
      auto [ec, read] = co_await bhttp::async_read_some(socket_, buffer_, parser, kNoThrow);
      if (ec) co_return co_await EndWithError(parser, Failure(ec, parser));
      if (!body.GrowTo(parser.get().body().size())) {
        co_await AnswerAndClose(Unavailable(kBodiesOverLimitText), false);
        co_return false;
      }
    }
    deadline_.Disarm();
    co_return true;
  }

  // A body is read only for a request whose head reaches a route that takes
  // it, and only while the bodies held by all connections leave room for it.
  // Otherwise the head gets its answer (a refused login, not found, 503) and
  // the connection closes unread.
  Task<bool> AdmitBody(const RequestParser& parser, BodyReservation& body) {
    Ctx head(RequestFromHeader(parser.get()), settings_->renderer, settings_->context);
    if (co_await settings_->app->DispatchHead(head)) {
      Report(head);
      co_await AnswerAndClose(head.Res(), head.Method() == "HEAD");
      co_return false;
    }
    if (!body.GrowTo(parser.content_length().value_or(0))) {
      co_await AnswerAndClose(Unavailable(kBodiesOverLimitText), false);
      co_return false;
    }
    if (ExpectsContinue(parser.get())) {
      auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
      if (ec) co_return false;
    }
    co_return true;
  }

  Error Failure(const boost::system::error_code& ec, const RequestParser& parser) {
    if (deadline_.Passed()) return Error::Http(408, "Request Timeout");
    return ReadError(ec, parser);
  }

  // Hands a request-reading error to the error handler, answers, closes;
  // a client that is gone gets nothing. Always false: the connection ends.
  Task<bool> EndWithError(const RequestParser& parser, const Error& error) {
    if (error.Is(kConnectionLost)) co_return false;
    Request request = parser.is_header_done() ? RequestFromHeader(parser.get()) : Request{};
    request.remoteAddress = remoteAddress_;
    Ctx ctx(std::move(request), settings_->renderer, settings_->context);
    co_await settings_->app->HandleError(ctx, error);
    Report(ctx);
    co_await AnswerAndClose(ctx.Res(), ctx.Method() == "HEAD");
    co_return false;
  }

  // Writes the last answer, stops sending, and drains what the client still
  // sends for a short while before the close.
  Task<void> AnswerAndClose(const Response& response, bool headRequest) {
    deadline_.Arm(kLinger);
    if (!co_await Write(response, 11, false, headRequest)) co_return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.consume(buffer_.size());
    for (std::size_t drained = 0; drained < kLingerBytes;) {
      auto [ec, read] = co_await socket_.async_read_some(buffer_.prepare(kReadBufferSize), kNoThrow);
      if (ec) break;
      drained += read;
    }
  }

  // Writes one answer; false when the connection can carry no more.
  Task<bool> Write(const Response& response, unsigned version, bool keepAlive, bool headRequest) {
    out_.clear();
    AppendHead(out_, response, version, keepAlive);
    const bool sendsBody = SendsBody(response, headRequest);
    if (const auto* file = std::get_if<FileBody>(&response.body); file != nullptr && sendsBody) {
      co_return co_await WriteWithFile(*file);
    }
    std::string_view body = sendsBody ? std::get<std::string>(response.body) : std::string_view();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body)};
    auto [ec, written] = co_await asio::async_write(socket_, buffers, kNoThrow);
    co_return !ec;
  }

  // Sends the head already in out_ and then the file, a chunk at a time read
  // with pread into out_ behind whatever is still unsent.
  Task<bool> WriteWithFile(const FileBody& body) {
    std::uint64_t offset = 0;
    do {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(body.size - offset, kFileChunk));
      std::size_t start = out_.size();
      ssize_t got = -1;
      out_.resize_and_overwrite(start + want, [&](char* data, std::size_t) {
        got = ::pread(body.file->Fd(), data + start, want, static_cast<off_t>(offset));
        return start + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
      });
      // A file that shrank or failed cannot fill the promised length.
      if (want > 0 && got <= 0) co_return false;
      offset += static_cast<std::uint64_t>(got);
      auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out_), kNoThrow);
      if (ec) co_return false;
      out_.clear();
    } while (offset < body.size);
    co_return true;
  }

  void Close() {
    deadline_.Disarm();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  // Stands while a request arrives or a last answer lingers.
  Deadline deadline_;
  beast::flat_buffer buffer_;  // one per connection; what it holds past a request is the next one
  std::string out_;            // the answer being written, reused
  const ConnectionSettings* settings_;
  IdleConnections* idle_;
  const std::optional<tcp::endpoint> peer_;  // nothing when the socket no longer knew it
  const std::string remoteAddress_;          // the peer's address, empty when unknown
  Clock::time_point requestBegan_ = Clock::now();
};

}  // namespace

bool BodyBudget::Take(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    if (bytes > limit_ - std::min(held, limit_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

IdleConnections::Place IdleConnections::Enter(boost::asio::ip::tcp::socket& socket) {
  if (spare_.empty()) {
    spare_.emplace_back();
  }
  waiting_.splice(waiting_.end(), spare_, spare_.begin());
  Place place = std::prev(waiting_.end());
  *place = Waiting{&socket};
  place->since = std::chrono::steady_clock::now();
  return place;
}

void IdleConnections::RestOlderThan(std::chrono::steady_clock::time_point cutoff) {
  for (auto& waiting : waiting_) {
    if (waiting.closing || waiting.toRest || waiting.resting) continue;
    if (waiting.since >= cutoff) return;
    waiting.toRest = true;
    boost::system::error_code ignored;
    waiting.socket->cancel(ignored);
  }
}

void IdleConnections::CloseOldest(std::size_t count) {
  for (auto& waiting : waiting_) {
    if (count == 0) return;
    if (waiting.closing) continue;
    waiting.closing = true;
    boost::system::error_code ignored;
    waiting.socket->cancel(ignored);
    --count;
  }
}

Task<void> ServeConnection(tcp::socket socket, const ConnectionSettings& settings, IdleConnections& idle) {
  Connection connection(std::move(socket), &settings, &idle);
  co_await connection.Serve();
}

Task<void> RefuseConnection(tcp::socket socket) {
  Connection connection(std::move(socket), nullptr, nullptr);
  co_await connection.Refuse();
}

}  // namespace platform::http
