/*
 * Drives a running application over loopback sockets and checks the bytes that a client sees.
 * ServerTest binds a free port, runs the application on a thread of its own and, at the end of a
 * test, asks for one more answer before it stops the server and checks the result of Run. Client
 * sends raw text, so that malformed and half-sent requests can be made, and cuts the byte stream
 * back into answers. The later fixtures start the same application with other limits or end it by
 * a graceful shutdown. Handlers leave notes in the fixture, which tests read once the answer has
 * arrived.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/app.hpp"
#include "platform/text/text.hpp"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One answer as the client sees it.
struct Answer {
  // Stays 0 when no whole answer came, which no real status equals.
  int status = 0;
  // The status line and the fields, each with its line end; Field relies on the last one having it
  // too.
  std::string head;
  std::string body;

  // The value of the first header field called name, or empty.
  std::string Field(std::string_view name) const {
    std::string lowerHead = text::LowerAscii(head);
    // The line break in front ties the name to the start of a line, so "Date" is not found inside
    // another field's name or value.
    std::string key = "\r\n" + text::LowerAscii(name) + ": ";
    auto at = lowerHead.find(key);
    if (at == std::string::npos) return {};
    auto begin = at + key.size();
    // Positions found in the lowered copy are used on head itself, which keeps the value's letter
    // case.
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

// A blocking loopback client; reads give up after a while so that a server
// fault fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Ten seconds for each read.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Small sends go out at once instead of being gathered, which the byte-by-byte test needs.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // ShutdownTest also relies on this throw to learn that the port no longer accepts.
      throw std::runtime_error("connect failed");
    }
  }
  ~Client() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the server stopped taking bytes (it closed the connection).
  bool Send(std::string_view data) const {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test program.
      ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      // send may take fewer bytes than offered; the loop goes on with the rest.
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Closes one direction only: the server sees the end of the input, while the client can still
  // read what is sent to it.
  void CloseSending() const { ::shutdown(fd_, SHUT_WR); }

  // The next answer; status 0 when the connection ended before a whole one.
  Answer Read() {
    std::size_t headEnd;
    // Bytes past this answer stay in pending_ for the next Read, so pipelined answers can be taken
    // one by one.
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return {};
    }
    Answer answer;
    // Keeps the line end of the last field and drops the empty line: two of the four bytes go into
    // head, all four leave pending_.
    answer.head = pending_.substr(0, headEnd + 2);
    pending_.erase(0, headEnd + 4);
    // "HTTP/1.1 " is nine characters long, so the status digits begin at offset 9.
    answer.status = std::atoi(answer.head.c_str() + 9);
    std::string length = answer.Field("Content-Length");
    // Without a length, as in a 100 or 204, the body counts as empty. After HEAD the length
    // describes a body that is not sent, and waiting for it would run into the read limit.
    std::size_t size = length.empty() || lastWasHead_ ? 0 : std::stoul(length);
    while (pending_.size() < size) {
      if (!Fill()) return {};
    }
    answer.body = pending_.substr(0, size);
    pending_.erase(0, size);
    return answer;
  }

  // The client must say which answer belongs to a HEAD request, because the answer itself does not
  // show it.
  Answer ReadHeadAnswer() {
    lastWasHead_ = true;
    Answer answer = Read();
    lastWasHead_ = false;
    return answer;
  }

  // True when the server closed the connection with nothing more to say.
  bool EndsWithoutMore() {
    // Reads until the connection ends, fails or times out. Whatever arrives stays in pending_ and
    // makes the result false, as do bytes left over from earlier reads.
    while (Fill()) {
    }
    return pending_.empty() && !timedOut_;
  }

 private:
  bool Fill() {
    char chunk[16384];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // recv reports an expired SO_RCVTIMEO this way. It is noted apart from a close, so that a
    // server that merely stays silent does not pass for one that hung up.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut_ = true;
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  // Received but not yet handed out as part of an answer.
  std::string pending_;
  bool lastWasHead_ = false;
  // Once set it stays set: after a timed-out read, EndsWithoutMore can no longer be true for this
  // client.
  bool timedOut_ = false;
};

// The Host field is needed, as HTTP/1.1 requests without it are refused with 400.
std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// size bytes of a recognisable pattern.
std::string Pattern(std::size_t size) {
  std::string content(size, '\0');
  // The pattern repeats every 23 bytes, which does not divide the usual block sizes: content
  // shifted by 4096 bytes is two letters off (4096 = 178 * 23 + 2), so a lost or doubled block
  // shows.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
  return content;
}

// Writes content to an unlinked temporary file and opens it as a body.
FileBody FileWith(const std::string& content) {
  char name[] = "/tmp/velnorik-server-test-XXXXXX";
  // The name is removed right after this, and the file lives on through its descriptor, so nothing
  // is left in /tmp even when a test fails.
  int fd = ::mkstemp(name);
  ::unlink(name);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error("write failed");
  }
  return FileBody{std::make_shared<const OpenFile>(fd), content.size()};
}

// An application with a few routes, served on a free loopback port.
constexpr std::uint64_t kBigBodyLimit = 6 * 1024 * 1024;

// Start does the work of SetUp, so that derived fixtures can call it with a Config of their own.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start(Config config = {}) {
    // Set whatever the caller passed, like the error handler below; a fixture cannot replace these
    // two through its Config.
    config.bodyLimits = {{"/big", kBigBodyLimit}};
    config.errorHandler = [this](Ctx& ctx, const Error& error) -> Task<Error> {
      // Leaves a trace such as "404 405 ", from which tests read how often the handler ran and for
      // what.
      handledCodes_ += std::to_string(error.Code()) + " ";
      // An error without an HTTP code has code 0, which is no status to send, so it becomes 500.
      ctx.Status(error.Code() != 0 ? error.Code() : 500);
      ctx.SetBody("error page: " + error.Text());
      co_return Error();
    };
    app_ = std::make_unique<App>(std::move(config));
    app_->Add(kGetHead, "/", [](Ctx& ctx) -> Task<Error> {
      ctx.SetBody("home");
      co_return Error();
    });
    app_->Add(kGetHead, "/n/:n", [](Ctx& ctx) -> Task<Error> {
      ctx.Send("text/html; charset=utf-8", "number " + std::string(ctx.Param("n")));
      co_return Error();
    });
    app_->Add(kGetHead, "/secret", [this](Ctx& ctx) -> Task<Error> {
      // Counted to prove that a request hidden behind a refused one never reached this route.
      ++secretsServed_;
      ctx.SetBody("secret");
      co_return Error();
    });
    app_->Add({"POST"}, "/echo", [](Ctx& ctx) -> Task<Error> {
      ctx.SetBody(ctx.Body());
      co_return Error();
    });
    app_->Add(kGetHead, "/field", [](Ctx& ctx) -> Task<Error> {
      ctx.SetBody(std::string(ctx.Header("X-Field")));
      co_return Error();
    });
    // A stage that lets a request pass only with the key, like a login.
    app_->Use(kAllMethods, "/locked", [](Ctx& ctx) -> Task<Error> {
      // Without the key the stage answers from the head alone; that lets a test see a refusal
      // arrive before the body was sent.
      if (ctx.Header("X-Key") == "k") co_return co_await ctx.Next();
      ctx.Status(401);
      ctx.SetBody("locked");
      co_return Error();
    });
    app_->Add({"POST"}, "/locked/echo", [](Ctx& ctx) -> Task<Error> {
      ctx.SetBody(ctx.Body());
      co_return Error();
    });
    app_->Add({"POST"}, "/big", [](Ctx& ctx) -> Task<Error> {
      // Answers with the size, so that bodies of several megabytes are not sent back.
      ctx.SetBody(std::to_string(ctx.Body().size()));
      co_return Error();
    });
    app_->Add(kGetHead, "/empty", [](Ctx& ctx) -> Task<Error> {
      // A 204 has no body; the server must add neither a type nor a length to it.
      ctx.Status(204);
      co_return Error();
    });
    app_->Add(kGetHead, "/file", [this](Ctx& ctx) -> Task<Error> {
      ctx.SetHeader("Content-Type", "application/octet-stream");
      ctx.Res().body = FileWith(fileContent_);
      co_return Error();
    });
    app_->Add(kGetHead, "/throws", [](Ctx&) -> Task<Error> { throw std::runtime_error("boom"); });
    app_->Add(kGetHead, "/split", [](Ctx& ctx) -> Task<Error> {
      // Sent as it is, the line break in this value would start a second header field,
      // "Set-Cookie".
      ctx.SetHeader("X-Evil", "a\r\nSet-Cookie: stolen=1");
      ctx.SetBody("split");
      co_return Error();
    });
    app_->OnAnswered([this](const Answered& answered) {
      // Connections live on several loops, each with its own thread, so answers may be noted at
      // the same time.
      const std::lock_guard lock(answeredMutex_);
      answered_.push_back(std::string(answered.ctx.Route()) + " " + std::to_string(answered.ctx.Res().status) + " " +
                          std::to_string(answered.bodyBytes) + " " + std::string(answered.client));
    });
    // Port 0 lets the system choose a free port, which Bind returns. Once Bind has succeeded the
    // socket listens, so clients may connect before Run has begun to accept.
    auto port = app_->Bind("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    port_ = *port;
    // The result is written on this thread and may be read only after the join.
    serving_ = std::thread([this] { serveResult_ = app_->Run(); });
  }

  // Run after each test that does not override it, so damage to the server shows in the test that
  // caused it.
  void TearDown() override {
    EXPECT_TRUE(ServesANewClient()) << "whatever a test did, the server still serves the next client";
    Stop();
  }

  // A place freed by a closing client is free once the server has seen the close.
  bool ServesANewClient() const {
    // Up to 200 tries 10 ms apart, at least two seconds of waiting when all fail.
    for (int attempt = 0; attempt < 200; ++attempt) {
      Client client(port_);
      client.Send(Get("/"));
      // A connection past the limit gets a 503 whose body is not "home", and the loop then tries
      // again.
      if (client.Read().body == "home") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Stop() {
    app_->Stop();
    // Joining comes before the look at serveResult_, which the serving thread writes last.
    serving_.join();
    EXPECT_FALSE(serveResult_) << serveResult_.Text();
  }

  // Sends request on a new connection and expects one answer and then the close.
  Answer AnswerThenClose(std::string_view request) const {
    Client client(port_);
    // The result is ignored on purpose: the server may answer and close before it has taken the
    // whole request.
    client.Send(request);
    Answer answer = client.Read();
    EXPECT_TRUE(client.EndsWithoutMore()) << request;
    return answer;
  }

  // Runs clients on connections of their own at once, each sending its 50
  // requests request(client, i) in one go; the answers whose body is not
  // expected(client, i).
  template <class MakeRequest, class Expected>
  int WrongAnswersOfClientsAtOnce(int count, MakeRequest request, Expected expected) const {
    std::vector<std::thread> clients;
    clients.reserve(static_cast<std::size_t>(count));
    std::atomic<int> wrong = 0;
    for (int c = 0; c < count; ++c) {
      // c is copied because the loop goes on changing it; the rest is captured by reference and
      // stays alive until the joins below.
      clients.emplace_back([&, c] {
        Client client(port_);
        std::string requests;
        for (int i = 0; i < 50; ++i) requests += request(c, i);
        // All 50 go out before the first answer is read, so answers in the wrong order count as
        // wrong too.
        client.Send(requests);
        for (int i = 0; i < 50; ++i) {
          // A missing answer has an empty body and is counted as well, without ending the other
          // threads.
          if (client.Read().body != expected(c, i)) ++wrong;
        }
      });
    }
    for (auto& client : clients) client.join();
    return wrong;
  }

  std::unique_ptr<App> app_;
  unsigned short port_ = 0;
  std::thread serving_;
  Error serveResult_;
  std::string handledCodes_;  // written on the server's threads, read after the answer
  std::atomic<int> secretsServed_ = 0;
  std::mutex answeredMutex_;
  std::vector<std::string> answered_;  // "route status bytes client" of each answer
  // Written before the server starts and only read by its handler.
  const std::string fileContent_ = Pattern(300 * 1024 + 7);
};

TEST_F(ServerTest, AnswersCarryDateAndDefaultTypeButNoServerOrETag) {
  Client client(port_);
  // Three requests in one send, read back below in the same order.
  client.Send(Get("/") + Get("/n/1") + Get("/empty"));
  Answer home = client.Read();
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "home");
  EXPECT_EQ(home.Field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(home.Field("Date"), ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  EXPECT_EQ(home.Field("Server"), "");
  EXPECT_EQ(home.Field("ETag"), "");
  // HTTP/1.1 keeps connections open by default, so nothing has to be said about it.
  EXPECT_EQ(home.Field("Connection"), "");
  Answer page = client.Read();
  EXPECT_EQ(page.Field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "number 1");
  Answer empty = client.Read();
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.Field("Content-Type"), "");
  // A length would be wrong with a 204, while the date is still expected.
  EXPECT_EQ(empty.Field("Content-Length"), "");
  EXPECT_NE(empty.Field("Date"), "");
}

TEST_F(ServerTest, HeadCarriesTheLengthOfGetWithoutTheBody) {
  Client client(port_);
  // The GET follows on the same connection: if HEAD sent a body, its bytes would stand in front of
  // the next answer and spoil it.
  client.Send("HEAD /n/12345 HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/n/12345"));
  Answer head = client.ReadHeadAnswer();
  Answer get = client.Read();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Field("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(get.body, "number 12345");
}

TEST_F(ServerTest, FileBodiesAreSentWhole) {
  Client client(port_);
  // The last request shows that the stream is still in step after a file and after a HEAD for that
  // file.
  client.Send(Get("/file") + "HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/n/after"));
  Answer file = client.Read();
  EXPECT_EQ(file.Field("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file.body.size(), fileContent_.size());
  // Compared inside EXPECT_TRUE so that a failure does not print some 300 KB twice.
  EXPECT_TRUE(file.body == fileContent_);
  Answer head = client.ReadHeadAnswer();
  EXPECT_EQ(head.Field("Content-Length"), std::to_string(fileContent_.size()));
  EXPECT_EQ(client.Read().body, "number after");
}

TEST_F(ServerTest, RoutingAnswersReachTheClient) {
  Client client(port_);
  // Seven requests on one connection: none of the refusals, nor the exception, may close it.
  client.Send("PROPFIND / HTTP/1.1\r\nHost: t\r\n\r\n" + std::string("get / HTTP/1.1\r\nHost: t\r\n\r\n") +
              Get("/nowhere") + "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n" + Get("/throws") +
              Get("/split") + Get("/n/last"));
  for (int i = 0; i < 2; ++i) {
    Answer invalid = client.Read();
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.body, "Invalid http method");
  }
  Answer missing = client.Read();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "error page: Not Found");
  Answer notAllowed = client.Read();
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.Field("Allow"), "GET, HEAD");
  Answer thrown = client.Read();
  EXPECT_EQ(thrown.status, 500);
  Answer split = client.Read();
  EXPECT_EQ(split.body, "split");
  EXPECT_EQ(split.Field("Set-Cookie"), "");
  // The whole field is dropped, not just the part after the line break, and the rest of the answer
  // is sent as usual.
  EXPECT_EQ(split.Field("X-Evil"), "");
  EXPECT_EQ(client.Read().body, "number last");
  // The unknown methods and the exception are answered without the error handler; it saw the 404
  // and the 405 alone.
  EXPECT_EQ(handledCodes_, "404 405 ");
}

TEST_F(ServerTest, KeepsAliveUntilTheClientAsksToClose) {
  Client client(port_);
  // An HTTP/1.0 connection closes after the answer unless both sides say otherwise, so the answer
  // has to carry "keep-alive".
  client.Send("GET /n/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Answer first = client.Read();
  EXPECT_EQ(first.Field("Connection"), "keep-alive");
  client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(client.Read().body, "hello");
  // Chunks of 3 and 2 bytes and the closing empty one. The request after it is understood only if
  // the whole chunked body was consumed.
  client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.Read().body, "abcde");
  client.Send("GET /n/2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  Answer last = client.Read();
  EXPECT_EQ(last.body, "number 2");
  EXPECT_EQ(last.Field("Connection"), "close");
  EXPECT_TRUE(client.EndsWithoutMore());
}

// A head with the values of Date and Content-Length blanked out.
std::string HeadWithoutDateAndLength(const Answer& answer) {
  std::string head = answer.head;
  for (const std::string_view name : {"Date", "Content-Length"}) {
    const std::string value = answer.Field(name);
    const std::string field = std::string(name) + ": " + value;
    // "Content-Length: 8" becomes "Content-Length: -"; a head without the field is left alone.
    if (auto at = head.find(field); at != std::string::npos) head.replace(at, field.size(), std::string(name) + ": -");
  }
  return head;
}

// The first answer of a kind is written afresh, later ones from the kept
// head with their own Date and Content-Length: both read the same.
TEST_F(ServerTest, AnswersOfOneKindDifferOnlyInDateAndLength) {
  Client client(port_);
  std::string firstHead;
  // The bodies are 8, 9, 10 and 11 bytes long, so the length grows from one digit to two while the
  // rest of the head has to stay the same.
  for (const std::string n : {"1", "22", "333", "4444"}) {
    client.Send("GET /n/" + n + " HTTP/1.1\r\nHost: t\r\n\r\n");
    Answer answer = client.Read();
    EXPECT_EQ(answer.body, "number " + n);
    EXPECT_EQ(answer.Field("Content-Length"), std::to_string(answer.body.size())) << n;
    if (firstHead.empty()) firstHead = HeadWithoutDateAndLength(answer);
    EXPECT_EQ(HeadWithoutDateAndLength(answer), firstHead) << n;
    client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");  // another kind between them
    EXPECT_EQ(client.Read().body, "home");
  }
  // Makes sure that the blanking found its field; the comparisons above would also agree on heads
  // without any length.
  EXPECT_NE(firstHead.find("Content-Length: -"), std::string::npos);
}

TEST_F(ServerTest, AConnectionThatRestedWhileIdleIsServedAsBefore) {
  Client client(port_);
  client.Send("GET /n/1 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.Read().body, "number 1");
  // Past the second after which an idle connection gives its buffers back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  // The loop looks every half second for connections idle for more than one second, so the rest
  // comes after about 1.5 s at the latest, within the 1.7 s slept.
  client.Send("GET /n/2 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.Read().body, "number 2");
  // A body as well, since its reading also needs the buffers that were given back.
  client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(client.Read().body, "hello");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Client client(port_);
  client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer has no length, so Read takes it as a head without a body and leaves the
  // stream ready for the real answer.
  EXPECT_EQ(client.Read().status, 100);
  client.Send("data");
  EXPECT_EQ(client.Read().body, "data");
}

TEST_F(ServerTest, UnreadableRequestsGoToTheErrorHandlerAndClose) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // 4194305 is one byte more than 4 MiB; the announced length is enough for the refusal.
  const std::string kBigLength = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4194305\r\n\r\n";
  std::string chunks = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Five chunks of 1 MiB, each below the limit: the sum has to be counted, not the single chunk.
  for (int i = 0; i < 5; ++i) chunks += "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  chunks += "0\r\n\r\n";
  std::string tinyHeaders = "GET / HTTP/1.1\r\nHost: t\r\n";
  // Five bytes each, 50 000 in all: many small fields must meet the limit just as one long field
  // does.
  for (int i = 0; i < 10000; ++i) tinyHeaders += "a:b\r\n";
  tinyHeaders += "\r\n";
  const std::vector<Case> cases = {
      {"body length past the limit", kBigLength + std::string(1000, 'x'), 413},
      {"chunks past the limit", chunks, 413},
      {"header past the limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(5000, 'y') + "\r\n\r\n", 431},
      {"10 000 tiny headers", tinyHeaders, 431},
      {"request line of garbage", "GARBAGE\r\n\r\n", 400},
      {"target missing", "GET HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nNoColonHere\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       400},
      {"endless chunk-size line",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(20000, 'e'), 400},
  };
  for (const auto& c : cases) {
    handledCodes_.clear();
    // The connection has to close, because after such a request the server cannot know where the
    // next one begins.
    Answer answer = AnswerThenClose(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_THAT(answer.body, StartsWith("error page: ")) << c.name;
    EXPECT_EQ(answer.Field("Connection"), "close") << c.name;
    // Exactly one call of the error handler, with the same code that the client got.
    EXPECT_EQ(handledCodes_, std::to_string(c.status) + " ") << c.name;
  }
}

// The request line and the header fields share one limit of 4 096 bytes.
TEST_F(ServerTest, AHeadPastTheLimitGets431WhateverItsSplit) {
  auto head = [](std::size_t targetSize, std::size_t fieldSize) {
    return "GET /" + std::string(targetSize, 'y') + " HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(fieldSize, 'z') +
           "\r\nConnection: close\r\n\r\n";
  };
  for (std::size_t targetSize : {10, 1000, 2000, 3000, 4000, 4150, 9000}) {
    handledCodes_.clear();
    // Target and field make up 4150 bytes, past the limit even without the 56 bytes of fixed text.
    // For the 9000-byte target the field is empty; min keeps the unsigned subtraction from
    // wrapping.
    Answer answer = AnswerThenClose(head(targetSize, 4150 - std::min<std::size_t>(targetSize, 4150)));
    EXPECT_EQ(answer.status, 431) << targetSize;
    EXPECT_EQ(handledCodes_, "431 ") << targetSize;
  }
  // 3900 bytes and the 56 fixed ones make 3956, below 4096.
  for (std::size_t targetSize : {10, 2000, 3900}) {
    Answer answer = AnswerThenClose(head(targetSize, 3900 - targetSize));
    // A 404 means that the head was accepted and merely found no route.
    EXPECT_EQ(answer.status, 404) << targetSize;
  }
}

TEST_F(ServerTest, APathWithALargerBodyLimitTakesBodiesUpToIt) {
  struct Case {
    std::string name;
    std::string path;
    std::size_t length;
    bool chunked;
    int status;
  };
  const std::size_t fiveMiB = 5 * 1024 * 1024;
  const std::vector<Case> cases = {
      {"length within the path's limit", "/big", fiveMiB, false, 200},
      {"chunks within the path's limit", "/big", fiveMiB, true, 200},
      {"length past the path's limit", "/big", kBigBodyLimit + 1, false, 413},
      {"chunks past the path's limit", "/big", kBigBodyLimit + 1, true, 413},
      {"query string does not change the path", "/big?x=1", fiveMiB, false, 200},
      {"other paths keep the common limit", "/echo", fiveMiB, false, 413},
      {"other paths keep the common limit for chunks", "/echo", fiveMiB, true, 413},
  };
  for (const auto& c : cases) {
    // Asks for the close, since an accepted request would otherwise leave the connection open and
    // AnswerThenClose would fail.
    std::string request = "POST " + c.path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (c.chunked) {
      // One chunk with its size in hexadecimal: 5 MiB is written as 500000.
      request += "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}", c.length) + "\r\n" +
                 std::string(c.length, 'x') + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.length) + "\r\n\r\n" + std::string(c.length, 'x');
    }
    Answer answer = AnswerThenClose(request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, std::to_string(c.length)) << c.name;
    }
  }
}

TEST_F(ServerTest, AmbiguousFramingIsRefusedAndNothingAfterItIsServed) {
  const std::string kSmuggled = "GET /secret HTTP/1.1\r\nHost: t\r\n\r\n";
  // Begins with the end of a chunked body and goes on with a complete request. Read as chunked,
  // the body stops after five bytes and the rest is a second request; read by its length, all of
  // it is body.
  const std::string kBody = "0\r\n\r\n" + kSmuggled;
  const std::string kLength = "Content-Length: " + std::to_string(kBody.size()) + "\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chunked not last", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
      {"chunked after another coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
      {"two transfer-encoding fields",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"unknown transfer-encoding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n"},
      {"transfer-encoding on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"transfer-encoding and content-length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + kLength + "\r\n"},
      {"content-length and transfer-encoding",
       "POST /echo HTTP/1.1\r\nHost: t\r\n" + kLength + "Transfer-Encoding: chunked\r\n\r\n"},
      {"differing content-lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n" + kLength + "\r\n"},
      {"content-length list that differs", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5, 6\r\n\r\n"},
      {"no host", "POST /echo HTTP/1.1\r\n" + kLength + "\r\n"},
      {"two hosts", "POST /echo HTTP/1.1\r\nHost: t\r\nHost: u\r\n" + kLength + "\r\n"},
      {"two hosts in other cases", "POST /echo HTTP/1.1\r\nhost: t\r\nHOST: u\r\n" + kLength + "\r\n"},
      {"a list of hosts", "POST /echo HTTP/1.1\r\nHost: t, u\r\n" + kLength + "\r\n"},
      {"two authorizations",
       "POST /echo HTTP/1.1\r\nHost: t\r\nAuthorization: Basic a\r\nAuthorization: Basic b\r\n" + kLength + "\r\n"},
  };
  for (const auto& [name, head] : cases) {
    // One 400 and then the close: whichever way the body could be read, the bytes after the head
    // must not be served.
    Answer answer = AnswerThenClose(head + kBody);
    EXPECT_EQ(answer.status, 400) << name;
    EXPECT_EQ(answer.body, "error page: Bad Request") << name;
  }
  // Checked after all cases, so a single hidden request that got through anywhere is enough to
  // fail.
  EXPECT_EQ(secretsServed_, 0);
}

TEST_F(ServerTest, ClientThatLeavesMidRequestGetsNoAnswerAndNoErrorHandling) {
  // Cut off within a body of known length, within a chunk, within a header field and after the
  // first letter of the method.
  for (std::string partial : {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc",
                              "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                              "GET / HTTP/1.1\r\nHost: t\r\nX-Half: ", "G"}) {
    handledCodes_.clear();
    Client client(port_);
    client.Send(partial);
    // The sending side alone is closed, so the client would still see an answer if the server
    // wrote one.
    client.CloseSending();
    EXPECT_TRUE(client.EndsWithoutMore()) << partial;
    EXPECT_EQ(handledCodes_, "") << partial;
  }
}

TEST_F(ServerTest, AbsoluteFormTargetsAreRoutedByTheirPath) {
  // Scheme, host and query are left out of the routing, the scheme in either case; a target
  // without a path means "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://t/n/5", "number 5"},  {"HTTP://t:8080/n/6?x=1", "number 6"},
      {"https://t/n/7", "number 7"}, {"http://t", "home"},
      {"http://t?x=1", "home"},
  };
  for (const auto& [target, body] : cases) {
    Client client(port_);
    client.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.Read().body, body) << target;
  }
}

TEST_F(ServerTest, ABodyIsReadOnlyWhenItsHeadReachesTheRoute) {
  struct Case {
    std::string name;
    std::string head;
    int status;
    std::string handled;
  };
  // Announced but not sent: a server that waited for the 100 000 bytes would not answer at all.
  const std::string kLength = "Content-Length: 100000\r\n";
  const std::vector<Case> cases = {
      {"refused by a stage", "POST /locked/echo HTTP/1.1\r\nHost: t\r\n" + kLength + "\r\n", 401, ""},
      {"refused, chunked", "POST /locked/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 401, ""},
      {"no route", "POST /nowhere HTTP/1.1\r\nHost: t\r\n" + kLength + "\r\n", 404, "404 "},
      {"another method's route", "POST /n/1 HTTP/1.1\r\nHost: t\r\n" + kLength + "\r\n", 405, "405 "},
      {"waiting for 100-continue",
       "POST /locked/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n" + kLength + "\r\n", 401, ""},
  };
  for (const auto& c : cases) {
    handledCodes_.clear();
    // Only the head is sent: the answer comes without the body.
    Client client(port_);
    client.Send(c.head);
    Answer answer = client.Read();
    EXPECT_EQ(answer.status, c.status) << c.name;
    // The unread body could still arrive and would be taken for the next request, so the
    // connection cannot be kept.
    EXPECT_EQ(answer.Field("Connection"), "close") << c.name;
    EXPECT_TRUE(client.EndsWithoutMore()) << c.name;
    EXPECT_EQ(handledCodes_, c.handled) << c.name;
  }
  // The counterpart: with the key the head reaches the route, and the body is read and echoed.
  Client admitted(port_);
  admitted.Send("POST /locked/echo HTTP/1.1\r\nHost: t\r\nX-Key: k\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(admitted.Read().body, "abcd");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  std::string requests;
  for (int i = 0; i < 100; ++i) requests += Get("/n/" + std::to_string(i));
  Client client(port_);
  client.Send(requests);
  // Each body names its request, so an answer that overtook another would show.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(client.Read().body, "number " + std::to_string(i));
}

TEST_F(ServerTest, ClientsAtOnceEachGetTheirOwnAnswers) {
  // i stays below 50, so c * 100 + i is different for every request of every client, and an answer
  // sent to the wrong connection is noticed.
  EXPECT_EQ(WrongAnswersOfClientsAtOnce(
                16, [](int c, int i) { return Get("/n/" + std::to_string(c * 100 + i)); },
                [](int c, int i) { return "number " + std::to_string(c * 100 + i); }),
            0);
}

// Heads longer than their frame's memory, from a browser's few hundred bytes
// to near the limit, read at once on several connections: each keeps its own
// fields however the memory that held earlier heads is handed on.
TEST_F(ServerTest, LongHeadsReadAtOnceEachKeepTheirOwnFields) {
  auto field = [](int c, int i) {
    // The value begins with client and request number and grows from 300 to 3730 pattern bytes,
    // which keeps the head below its 4096-byte limit.
    return std::to_string(c) + "-" + std::to_string(i) + "-" + Pattern(300 + static_cast<std::size_t>(i) * 70);
  };
  auto request = [&](int c, int i) { return "GET /field HTTP/1.1\r\nHost: t\r\nX-Field: " + field(c, i) + "\r\n\r\n"; };
  EXPECT_EQ(WrongAnswersOfClientsAtOnce(8, request, field), 0);
}

TEST_F(ServerTest, RequestSentOneByteAtATime) {
  std::string request = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
  Client client(port_);
  // The head and the body may reach the server in many pieces, so its reading must carry on
  // wherever the last piece stopped.
  for (char c : request) client.Send(std::string_view(&c, 1));
  EXPECT_EQ(client.Read().body, "abc");
}

TEST_F(ServerTest, BindingATakenPortFailsWithTheSystemsText) {
  App other(Config{});
  // The server under test still listens on this port.
  auto port = other.Bind("127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(port.has_value());
  EXPECT_THAT(port.error().Text(), HasSubstr("Address already in use"));
  // Each fails for another reason: no colon, a port above 65535, letters after the digits, and a
  // host that is not an IPv4 address.
  for (std::string address : {"8080", ":99999", ":12ab", "nohost:1"}) {
    auto bad = other.Bind(address);
    EXPECT_FALSE(bad.has_value()) << address;
  }
}

TEST_F(ServerTest, ObserversSeeEachAnswerWithItsRoute) {
  Client client(port_);
  for (std::string_view request : {"GET /n/5 HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
                                   "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    // Sent one at a time, each after the answer to the one before.
    client.Send(request);
    if (request.starts_with("HEAD")) {
      client.ReadHeadAnswer();
    } else {
      client.Read();
    }
  }
  const std::lock_guard lock(answeredMutex_);
  // "number 5" is 8 bytes and "error page: Not Found" is 21; a HEAD answer counts 0, and a path
  // without a route leaves the route empty.
  EXPECT_THAT(answered_, ::testing::ElementsAre("/n/:n 200 8 127.0.0.1", "/ 200 0 127.0.0.1", " 404 21 127.0.0.1"));
}

// A graceful stop: no new connection, idle ones closed, busy ones answered.
class ShutdownTest : public ServerTest {
 protected:
  // Replaces the check for a new client, which could not succeed once the server has been shut
  // down.
  void TearDown() override { WaitForRun(); }

  void WaitForRun() {
    // A test may already have waited; joining a second time would throw.
    if (!serving_.joinable()) return;
    serving_.join();
    EXPECT_FALSE(serveResult_) << serveResult_.Text();
  }

  bool Refused() {
    try {
      // Getting through the constructor means that the port still takes connections; the probe is
      // closed again on return.
      Client probe(port_);
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }
};

TEST_F(ShutdownTest, FinishesRequestsInFlightAndClosesIdleConnections) {
  Client idle(port_);
  idle.Send(Get("/"));
  ASSERT_EQ(idle.Read().body, "home");
  Client busy(port_);
  // Three of the six announced bytes, so the request is under way when the shutdown begins.
  busy.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc");
  Client marker(port_);  // answered, so the busy connection has been accepted
  marker.Send(Get("/"));
  ASSERT_EQ(marker.Read().body, "home");

  EXPECT_FALSE(app_->ShuttingDown());
  app_->Shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(app_->ShuttingDown());
  bool refused = false;
  // The listening socket is closed on the server's own loop, some time after Shutdown has
  // returned, so the test has to ask repeatedly.
  for (int attempt = 0; attempt < 200 && !refused; ++attempt) {
    refused = Refused();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(idle.EndsWithoutMore());
  EXPECT_TRUE(marker.EndsWithoutMore());

  // Sent after the shutdown began: a request already started must still get its full answer,
  // followed by a close.
  busy.Send("def");
  Answer answer = busy.Read();
  EXPECT_EQ(answer.body, "abcdef");
  EXPECT_EQ(answer.Field("Connection"), "close");
  EXPECT_TRUE(busy.EndsWithoutMore());
  // Run returns as soon as no connection is left and does not sit out the 30 seconds of grace.
  WaitForRun();
  EXPECT_EQ(app_->OpenConnections(), 0U);
}

TEST_F(ShutdownTest, GraceEndsTheWaitForARequestThatDoesNotFinish) {
  Client stuck(port_);
  // The missing three bytes are never sent, so only the grace period can end the wait.
  stuck.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc");
  Client marker(port_);
  marker.Send(Get("/"));
  ASSERT_EQ(marker.Read().body, "home");
  app_->Shutdown(std::chrono::milliseconds(50));
  WaitForRun();
  EXPECT_GE(app_->OpenConnections(), 1U);  // the stuck one; the idle marker may still be closing
}

class ConnectionLimitTest : public ServerTest {
 protected:
  void SetUp() override {
    Config config;
    // Two places, so that the third connection is the one refused.
    config.maxConnections = 2;
    Start(std::move(config));
  }
};

TEST_F(ConnectionLimitTest, ConnectionPastTheLimitGets503) {
  // Held by pointer so that it can be closed in the middle of the test.
  auto first = std::make_unique<Client>(port_);
  Client second(port_);
  for (Client* client : {first.get(), &second}) {
    client->Send(Get("/"));
    // An answer proves that the connection has been accepted and counted before the third one is
    // opened.
    EXPECT_EQ(client->Read().body, "home");
  }
  {
    Client third(port_);
    // Nothing is sent first: the refusal depends on the number of connections, not on a request.
    Answer refused = third.Read();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "The connection cannot be served because Server.Concurrency limit exceeded");
    EXPECT_EQ(refused.Field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(third.EndsWithoutMore());
  }
  first.reset();
  EXPECT_TRUE(ServesANewClient());
}

class RequestTimeoutTest : public ServerTest {
 protected:
  void SetUp() override {
    Config config;
    // Short enough for a quick test, yet well above what a request on loopback takes.
    config.requestTimeout = std::chrono::milliseconds(300);
    Start(std::move(config));
  }
};

TEST_F(RequestTimeoutTest, StartedRequestTimesOutWhileAnIdleConnectionWaits) {
  // Opened before the slow clients and silent until the end: the request time-out must not run for
  // a connection that has not begun a request.
  Client idle(port_);
  for (std::string started :
       {"GET / HTTP/1.1\r\nHost: t\r\n", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"}) {
    Client slow(port_);
    // The first request lacks the empty line that ends its head, the second has 3 of its 10 body
    // bytes.
    slow.Send(started);
    Answer answer = slow.Read();
    EXPECT_EQ(answer.status, 408) << started;
    EXPECT_EQ(answer.body, "error page: Request Timeout") << started;
    EXPECT_TRUE(slow.EndsWithoutMore()) << started;
  }
  // Idle for longer than the time-out by now, and still served.
  idle.Send(Get("/"));
  EXPECT_EQ(idle.Read().body, "home");
}

TEST_F(RequestTimeoutTest, ABodyTrickledFasterThanTheTimeOutStillEndsWithIt) {
  Client slow(port_);
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n\r\n");
  // Each byte comes well within the time-out; all of them would take 2 s.
  for (int i = 0; i < 40 && slow.Send("x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The time-out covers the whole request and is not renewed by each byte that arrives, hence the
  // 408 after about 300 ms.
  Answer answer = slow.Read();
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(answer.body, "error page: Request Timeout");
}

class IdleTimeoutTest : public ServerTest {
 protected:
  void SetUp() override {
    Config config;
    // Two waits are told apart: the one for the first byte of a new connection, and the one for
    // the next request after an answer.
    config.firstByteTimeout = std::chrono::milliseconds(200);
    config.keepAliveTimeout = std::chrono::milliseconds(300);
    Start(std::move(config));
  }
};

TEST_F(IdleTimeoutTest, ASilentConnectionIsClosedWithoutAnAnswer) {
  Client silent(port_);
  // Closed without a 408, because no request had been started.
  EXPECT_TRUE(silent.EndsWithoutMore());
  Client kept(port_);
  kept.Send(Get("/"));
  EXPECT_EQ(kept.Read().body, "home");
  // Here the keep-alive limit ends the connection, again without a further answer.
  EXPECT_TRUE(kept.EndsWithoutMore());
  EXPECT_EQ(handledCodes_, "");
}

class BodyBudgetTest : public ServerTest {
 protected:
  void SetUp() override {
    Config config;
    // Shared by the bodies of all connections, not granted to each.
    config.bodyMemoryLimit = 100;
    Start(std::move(config));
  }
};

TEST_F(BodyBudgetTest, BodiesPastWhatAllConnectionsMayHoldGet503) {
  Client holding(port_);
  holding.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 80\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(holding.Read().status, 100);  // its body's bytes are counted from here
  for (const std::string& head :
       {std::string("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 30\r\n\r\n"),
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1e\r\n" + std::string(30, 'b') + "\r\n"}) {
    Client refused(port_);
    // 80 bytes are taken, so 30 more would make 110. The chunked request says so in its chunk
    // size, 1e being 30.
    refused.Send(head);
    Answer answer = refused.Read();
    EXPECT_EQ(answer.status, 503) << head;
    EXPECT_EQ(answer.Field("Connection"), "close") << head;
    EXPECT_TRUE(refused.EndsWithoutMore()) << head;
  }
  holding.Send(std::string(80, 'a'));
  // Refusing the others must not disturb the body that already had its share.
  EXPECT_EQ(holding.Read().body, std::string(80, 'a'));
  // What the finished body held is free again once the server is done with
  // its request, which may be just after the client has the answer.
  auto servedWhole = [this] {
    for (int attempt = 0; attempt < 200; ++attempt) {
      Client next(port_);
      next.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 90\r\n\r\n" + std::string(90, 'c'));
      // 90 bytes fit only after the earlier 80 have been given back, since together they would
      // make 170.
      if (next.Read().body == std::string(90, 'c')) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(servedWhole());
  // These refusals are written without calling the error handler.
  EXPECT_EQ(handledCodes_, "");
}

}  // namespace
}  // namespace platform::http
