/*
 * Tests the SMTP client from the outside: the parsing and encoding helpers on their own, then
 * whole sends against a ScriptedPeer that plays fixed replies and records what it receives. Send
 * runs SendMail to completion, RecordingAuth stands in for the caller's authenticator, and the
 * tests compare the error text with the recorded lines. The later groups cover early stream ends,
 * time limits, concurrent sends and STARTTLS with certificates generated for the suite.
 */
#include "platform/smtp/smtp.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/context/run_sync.hpp"
#include "platform/smtp/reply.hpp"
#include "platform/smtp/testing/scripted_peer.hpp"
#include "platform/smtp/wire.hpp"

namespace platform::smtp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::ScriptedPeer;
using namespace std::chrono_literals;

// Generous limits, so that a broken exchange fails instead of hanging the suite.
const Options kTestOptions{.connectTimeout = 5s, .replyTimeout = 5s, .exchangeTimeout = 10s};

// Answers the usual LOGIN challenges and records what it was asked.
class RecordingAuth : public Auth {
 public:
  // Keeps a copy of what the client reported, even when it then refuses. The empty initial
  // response makes the client send a bare "AUTH LOGIN" and wait for the challenges.
  Result<AuthStart> Start(const ServerInfo& server) override {
    starts.push_back(server);
    if (refuseStart) return Fail(refuseStart);
    return AuthStart{"LOGIN", ""};
  }
  // Records first, so refused challenges and the final acceptance show up in the list too. A
  // prompt other than the two known ones fails, which the abort cases rely on.
  Result<std::string> Next(std::string_view fromServer, bool more) override {
    challenges.emplace_back(fromServer, more);
    if (!more) return "";
    if (fromServer == "Username:") return "user";
    if (fromServer == "Password:") return "secret";
    return Fail(Error("no answer to " + std::string(fromServer)));
  }

  // Holds no error by default, so Start accepts unless a test sets it.
  Error refuseStart;
  std::vector<ServerInfo> starts;
  // Each text as the client passed it, with the flag that tells a challenge (true) from the
  // server's acceptance (false).
  std::vector<std::pair<std::string, bool>> challenges;
};

// A valid message by default; a test overrides only the field it is about through designated
// initializers.
struct Mail {
  std::string from = "from@example.org";
  std::vector<std::string> to = {"to@example.org"};
  std::string message = "Hello";
};

// Blocks until the send has finished. The result tests as false on success, hence the EXPECT_FALSE
// checks on it below.
Error Send(const std::string& address, Auth* auth, const Mail& mail = {}, Options options = kTestOptions) {
  return RunSync(SendMail(address, auth, mail.from, mail.to, mail.message, options));
}

// Base64 of the challenges and answers below.
constexpr std::string_view kUsernameChallenge = "334 VXNlcm5hbWU6";
constexpr std::string_view kPasswordChallenge = "334 UGFzc3dvcmQ6";
constexpr std::string_view kUser64 = "dXNlcg==";
constexpr std::string_view kSecret64 = "c2VjcmV0";

// A dash after the code announces another line, while a space or the end of the line marks the
// last one. A code with no text, as in "354", is valid.
TEST(ReplyLine, ParsesCodeContinuationAndText) {
  struct Case {
    std::string_view line;
    int code;
    bool more;
    std::string_view text;
  };
  for (const auto& c : {Case{"250 ok", 250, false, "ok"}, Case{"250-PIPELINING", 250, true, "PIPELINING"},
                        Case{"354", 354, false, ""}, Case{"535 5.7.8 bad", 535, false, "5.7.8 bad"}}) {
    auto parsed = ParseReplyLine(c.line);
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(parsed->code, c.code) << c.line;
    EXPECT_EQ(parsed->more, c.more) << c.line;
    EXPECT_EQ(parsed->text, c.text) << c.line;
  }
}

// The lines are too short, have a non-digit in the code, lack a separator ("250ok"), start with a
// code outside the accepted range ("099", "600"), or begin with a space.
TEST(ReplyLine, RefusesMalformedLines) {
  for (std::string_view line : {"", "25", "abc hello", "2x0 ok", "250ok", "099 low", "600 high", " 250 ok"}) {
    auto parsed = ParseReplyLine(line);
    ASSERT_FALSE(parsed) << line;
    EXPECT_THAT(parsed.error().Text(), HasSubstr("smtp: malformed reply line")) << line;
  }
}

TEST(ReplyLine, ErrorCarriesCodeAndText) {
  EXPECT_EQ(ReplyError({535, "5.7.8 Authentication credentials invalid"}).Text(),
            "535 5.7.8 Authentication credentials invalid");
}

// The first line is the server's own greeting and must not become an extension, so a one-line
// reply gives an empty result. Keywords are folded to upper case, as "8bitmime" shows, while
// parameters such as "PLAIN LOGIN" are kept as they are.
TEST(Extensions, TakeEveryLineAfterTheFirstWithUpperCaseKeywords) {
  EXPECT_THAT(ParseExtensions("mail.example.org greets you\n8bitmime\nAUTH PLAIN LOGIN\nSIZE 1000"),
              ElementsAre(Pair("8BITMIME", ""), Pair("AUTH", "PLAIN LOGIN"), Pair("SIZE", "1000")));
  EXPECT_THAT(ParseExtensions("mail.example.org"), IsEmpty());
}

// Bare line feeds become CRLF and a dot at the start of a line is doubled, so that "." alone
// cannot end the message early. A message that already ends in a line end gets no second one, and
// a final CR is completed to CRLF. A CR in the middle does not start a new line, so the dot after
// it stays single.
TEST(Data, EncodesLineEndsAndDots) {
  struct Case {
    std::string_view message;
    std::string_view wire;
  };
  for (const auto& c : {
           Case{"Hello", "Hello\r\n.\r\n"},
           Case{"Hello\r\n", "Hello\r\n.\r\n"},
           Case{"a\nb\n", "a\r\nb\r\n.\r\n"},
           Case{".first\n.\n..two\r\nx.y", "..first\r\n..\r\n...two\r\nx.y\r\n.\r\n"},
           Case{"ends in CR\r", "ends in CR\r\n.\r\n"},
           Case{"cr\r.not a line start", "cr\r.not a line start\r\n.\r\n"},
           Case{"", "\r\n.\r\n"},
       }) {
    EXPECT_EQ(EncodeData(c.message), c.wire) << c.message;
  }
}

// The port follows the last colon, so "::1:25" gives the host "::1" even without brackets; with
// brackets, the host is returned without them. A missing or empty port, an unclosed bracket and
// text directly after the bracket are refused.
TEST(Address, SplitsHostAndPort) {
  struct Case {
    std::string_view address;
    std::string_view host;
    std::string_view port;
  };
  for (const auto& c : {Case{"mail.example.org:587", "mail.example.org", "587"}, Case{"[::1]:25", "::1", "25"},
                        Case{"::1:25", "::1", "25"}, Case{"127.0.0.1:2525", "127.0.0.1", "2525"}}) {
    auto split = SplitHostPort(c.address);
    ASSERT_TRUE(split) << c.address;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
  for (std::string_view address : {"mail.example.org", "mail.example.org:", "[::1", "[::1]25"}) {
    EXPECT_FALSE(SplitHostPort(address)) << address;
  }
}

struct ExchangeCase {
  std::string name;
  // The first entry is the greeting, and each later one answers the next thing the client sends.
  // An entry can hold several reply lines, separated by CRLF.
  std::vector<std::string> replies;
  std::string message;
  std::string error;  // empty: the send succeeds
  // Commands appear without their line end. The message after DATA is a single entry that keeps
  // its line ends and the closing dot.
  std::vector<std::string> received;
};

class Exchange : public ::testing::TestWithParam<ExchangeCase> {};

// Compares the complete list of received lines, so a command too many fails the test just as a
// missing one does.
TEST_P(Exchange, RunsAsScripted) {
  const auto& c = GetParam();
  ScriptedPeer peer(c.replies);
  RecordingAuth auth;
  const Error error = Send(peer.Address(), &auth, Mail{.message = c.message});
  EXPECT_EQ(error.Text(), c.error);
  // The text alone would not tell a success from an error whose text is empty.
  EXPECT_EQ(static_cast<bool>(error), !c.error.empty());
  EXPECT_EQ(peer.Received(), c.received);
}

// Offers LOGIN and nothing else, the least a server must announce for the client to authenticate.
const std::string kEhloWithAuth = "250-mail.example.org\r\n250 AUTH LOGIN";

// The cases fix how each kind of failure ends. A failed authentication sends "*" and QUIT and
// still reports the original error, while a refused greeting, sender, recipient or message closes
// the connection without QUIT. In GarbageCodes the malformed answer to EHLO only leads to HELO, so
// the error names the second line, "xyz". A multi-line refusal shows its code once and joins the
// texts with a line feed. The first case also shows that 251 counts as an accepted recipient.
INSTANTIATE_TEST_SUITE_P(
    Smtp, Exchange,
    ::testing::Values(
        ExchangeCase{"HeloAfterRefusedEhloSendsWithoutAuth",
                     {"220 ready", "502 5.5.2 EHLO not understood", "250 mail.example.org", "250 ok",
                      "251 user not local; will forward", "354 go ahead", "250 queued", "221 bye"},
                     "Hello",
                     "",
                     {"EHLO localhost", "HELO localhost", "MAIL FROM:<from@example.org>", "RCPT TO:<to@example.org>",
                      "DATA", "Hello\r\n.\r\n", "QUIT"}},
        ExchangeCase{"LoginWithMimeSuffixes",
                     {"220 ready", "250-mail.example.org\r\n250-8bitmime\r\n250-SMTPUTF8\r\n250 AUTH PLAIN LOGIN",
                      std::string(kUsernameChallenge), std::string(kPasswordChallenge), "235 2.7.0 ok", "250 ok",
                      "250 ok", "354 go ahead", "250 queued", "221 bye"},
                     "Hello",
                     "",
                     {"EHLO localhost", "AUTH LOGIN", std::string(kUser64), std::string(kSecret64),
                      "MAIL FROM:<from@example.org> BODY=8BITMIME SMTPUTF8", "RCPT TO:<to@example.org>", "DATA",
                      "Hello\r\n.\r\n", "QUIT"}},
        ExchangeCase{
            "EightBitMimeAlone",
            {"220 ready", "250-mail.example.org\r\n250-8BITMIME\r\n250 AUTH LOGIN", std::string(kUsernameChallenge),
             std::string(kPasswordChallenge), "235 ok", "250 ok", "250 ok", "354 go ahead", "250 queued", "221 bye"},
            "Hello",
            "",
            {"EHLO localhost", "AUTH LOGIN", std::string(kUser64), std::string(kSecret64),
             "MAIL FROM:<from@example.org> BODY=8BITMIME", "RCPT TO:<to@example.org>", "DATA", "Hello\r\n.\r\n",
             "QUIT"}},
        ExchangeCase{"RefusedCredentialsAbortAndQuit",
                     {"220 ready", kEhloWithAuth, std::string(kUsernameChallenge), std::string(kPasswordChallenge),
                      "535 5.7.8 Authentication credentials invalid", "501 5.5.2 cancelled", "221 bye"},
                     "Hello",
                     "535 5.7.8 Authentication credentials invalid",
                     {"EHLO localhost", "AUTH LOGIN", std::string(kUser64), std::string(kSecret64), "*", "QUIT"}},
        ExchangeCase{"UnansweredChallengeAbortsAndQuits",
                     {"220 ready", kEhloWithAuth, "334 TG9naW46", "501 5.5.2 cancelled", "221 bye"},
                     "Hello",
                     "no answer to Login:",
                     {"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}},
        ExchangeCase{"MalformedChallengeAbortsAndQuits",
                     {"220 ready", kEhloWithAuth, "334 !!!", "501 5.5.2 cancelled", "221 bye"},
                     "Hello",
                     "smtp: malformed base64 in the server's challenge",
                     {"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}},
        ExchangeCase{"EsmtpServerWithoutAuth",
                     {"220 ready", "250-mail.example.org\r\n250 8BITMIME"},
                     "Hello",
                     "smtp: server doesn't support AUTH",
                     {"EHLO localhost"}},
        ExchangeCase{"MultiLineRefusalJoinsItsLines",
                     {"220 ready", "502 no", "250 hi", "550-5.1.0 first line\r\n550 5.1.0 second line"},
                     "Hello",
                     "550 5.1.0 first line\n5.1.0 second line",
                     {"EHLO localhost", "HELO localhost", "MAIL FROM:<from@example.org>"}},
        ExchangeCase{"RefusedRecipient",
                     {"220 ready", "502 no", "250 hi", "250 ok", "550 5.1.1 no such user"},
                     "Hello",
                     "550 5.1.1 no such user",
                     {"EHLO localhost", "HELO localhost", "MAIL FROM:<from@example.org>", "RCPT TO:<to@example.org>"}},
        ExchangeCase{"RefusedGreeting", {"554 5.3.2 go away"}, "Hello", "554 5.3.2 go away", {}},
        ExchangeCase{"DotStuffingAndBareLineFeeds",
                     {"220 ready", "502 no", "250 hi", "250 ok", "250 ok", "354 go ahead", "250 queued", "221 bye"},
                     "first\n.dot line\r\n..two\nlast",
                     "",
                     {"EHLO localhost", "HELO localhost", "MAIL FROM:<from@example.org>", "RCPT TO:<to@example.org>",
                      "DATA", "first\r\n..dot line\r\n...two\r\nlast\r\n.\r\n", "QUIT"}},
        ExchangeCase{"RefusedData",
                     {"220 ready", "502 no", "250 hi", "250 ok", "250 ok", "354 go ahead", "552 5.3.4 too big"},
                     "Hello",
                     "552 5.3.4 too big",
                     {"EHLO localhost", "HELO localhost", "MAIL FROM:<from@example.org>", "RCPT TO:<to@example.org>",
                      "DATA", "Hello\r\n.\r\n"}},
        ExchangeCase{"GarbageCodes",
                     {"220 ready", "abc hello", "xyz"},
                     "Hello",
                     "smtp: malformed reply line \"xyz\"",
                     {"EHLO localhost", "HELO localhost"}},
        ExchangeCase{"EndlessLine",
                     {"220 " + std::string(20000, 'x')},
                     "Hello",
                     "smtp: malformed reply: a line longer than 8192 bytes",
                     {}},
        ExchangeCase{"EndlessReply",
                     {[] {
                       std::string reply;
                       // 150 continued lines go past the limit of 100, so the client gives up
                       // before it parses the closing "220 ready".
                       for (int i = 0; i < 150; ++i) reply += "220-more\r\n";
                       return reply + "220 ready";
                     }()},
                     "Hello",
                     "smtp: malformed reply: more than 100 lines",
                     {}},
        ExchangeCase{"CodeChangesWithinAReply",
                     {"220-ready\r\n250 ok"},
                     "Hello",
                     "smtp: malformed reply: the code changed within a multi-line reply",
                     {}}),
    [](const auto& info) { return info.param.name; });

// The two spaces between PLAIN and LOGIN check that splitting yields no empty mechanism. The last
// recorded entry is the text of the 235 reply, handed over without Base64 decoding and marked as
// the end.
TEST(SmtpAuth, AuthenticatorSeesServerAndEveryChallenge) {
  ScriptedPeer peer({"220 ready", "250-mail.example.org\r\n250 AUTH PLAIN  LOGIN", std::string(kUsernameChallenge),
                     std::string(kPasswordChallenge), "235 2.7.0 Authentication successful", "250 ok", "250 ok",
                     "354 go ahead", "250 queued", "221 bye"});
  RecordingAuth auth;
  EXPECT_FALSE(Send(peer.Address(), &auth));
  ASSERT_EQ(auth.starts.size(), 1u);
  // The name is the host from the address the caller gave, not the one the server calls itself in
  // its EHLO reply.
  EXPECT_EQ(auth.starts[0].name, "127.0.0.1");
  EXPECT_FALSE(auth.starts[0].tls);
  EXPECT_THAT(auth.starts[0].auth, ElementsAre("PLAIN", "LOGIN"));
  EXPECT_THAT(auth.challenges, ElementsAre(Pair("Username:", true), Pair("Password:", true),
                                           Pair("2.7.0 Authentication successful", false)));
}

// A refusal in Start comes before any AUTH line, so the server sees only EHLO and a polite QUIT.
// The error is the authenticator's, although QUIT itself succeeds.
TEST(SmtpAuth, RefusedStartSendsQuitAndNoCredentials) {
  ScriptedPeer peer({"220 ready", kEhloWithAuth, "221 bye"});
  RecordingAuth auth;
  auth.refuseStart = Error("unencrypted connection");
  EXPECT_EQ(Send(peer.Address(), &auth).Text(), "unencrypted connection");
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO localhost", "QUIT"));
}

// The server speaks ESMTP but does not offer AUTH. With an authenticator this would be an error;
// with a null one the message is sent.
TEST(SmtpAuth, NoAuthenticatorSkipsAuthentication) {
  ScriptedPeer peer({"220 ready", "250 mail.example.org", "250 ok", "250 ok", "354 go ahead", "250 queued", "221 bye"});
  EXPECT_FALSE(Send(peer.Address(), nullptr));
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO localhost", "MAIL FROM:<from@example.org>", "RCPT TO:<to@example.org>",
                                           "DATA", "Hello\r\n.\r\n", "QUIT"));
}

// The first sender would smuggle in a second RCPT command if it were written as it is. The other
// two put the break in a later recipient and at the start of one, so each recipient has to be
// checked over its whole length.
TEST(SmtpLines, CarriageReturnOrLineFeedRefusedBeforeConnecting) {
  for (const Mail& mail : {Mail{.from = "a@example.org\r\nRCPT TO:<b@example.org>"},
                           Mail{.to = {"ok@example.org", "b@example.org\n"}}, Mail{.to = {"\rb@example.org"}}}) {
    ScriptedPeer peer({"220 ready"});
    RecordingAuth auth;
    EXPECT_EQ(Send(peer.Address(), &auth, mail).Text(), "smtp: A line must not contain CR or LF");
    // Shows that the refusal comes before any connection and not merely before the first command.
    EXPECT_FALSE(peer.Accepted());
  }
}

// The error names the step and the address. Only the start is compared, because the port and the
// system's message vary.
TEST(SmtpNetwork, RefusedConnectionIsTheNetworkError) {
  std::string address;
  {
    // Created and destroyed only to obtain an address on which nothing listens any more.
    ScriptedPeer closed({});
    address = closed.Address();
  }
  RecordingAuth auth;
  EXPECT_THAT(Send(address, &auth).Text(), HasSubstr("smtp: connecting to 127.0.0.1:"));
}

// A server that ends its side of the stream gets no command after the client
// has seen that end, and the send fails at once instead of waiting on it.
TEST(SmtpNetwork, NoCommandAfterTheServerEndedItsStream) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    // Index of the reply after which the peer ends its side, counted from the greeting as 0. Each
    // case uses its last reply: 0 with one reply, 4 with five.
    std::size_t halfCloseAfter;
    std::string error;
    std::vector<std::string> received;
  };
  // The client notices the end only when it reads, so one more command still goes out each time.
  // After the greeting that is EHLO, and its failed read rules out HELO. After refused credentials
  // it is "*", whose failed read rules out QUIT. In the last case "*" is still answered, so QUIT
  // is sent and its read meets the end. The authentication error is the one reported throughout,
  // not the later end of file.
  const Case cases[] = {
      {"after the greeting", {"220 ready"}, 0, "smtp: reading the reply: End of file", {"EHLO localhost"}},
      {"after refusing EHLO",
       {"220 ready", "502 5.5.2 EHLO not understood"},
       1,
       "smtp: reading the reply: End of file",
       {"EHLO localhost", "HELO localhost"}},
      {"after refusing the credentials",
       {"220 ready", kEhloWithAuth, std::string(kUsernameChallenge), std::string(kPasswordChallenge),
        "535 5.7.8 Authentication credentials invalid"},
       4,
       "535 5.7.8 Authentication credentials invalid",
       {"EHLO localhost", "AUTH LOGIN", std::string(kUser64), std::string(kSecret64), "*"}},
      {"after an unexpected challenge",
       {"220 ready", kEhloWithAuth, "334 TG9naW46"},
       2,
       "no answer to Login:",
       {"EHLO localhost", "AUTH LOGIN", "*"}},
      {"after the reply to the cancel",
       {"220 ready", kEhloWithAuth, "334 TG9naW46", "501 5.5.2 cancelled"},
       3,
       "no answer to Login:",
       {"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}},
  };
  for (const Case& c : cases) {
    // The null argument leaves the peer without a TLS context.
    ScriptedPeer peer(c.replies, nullptr, c.halfCloseAfter);
    RecordingAuth auth;
    EXPECT_EQ(Send(peer.Address(), &auth).Text(), c.error) << c.name;
    EXPECT_EQ(peer.Received(), c.received) << c.name;
  }
}

// In the first round the 200 ms reply limit expires well before the exchange limit. In the second
// the reply limit is 10 seconds, so only the 300 ms limit of the whole exchange can end the wait.
// Both must give the same error.
TEST(SmtpNetwork, StalledServerCostsABoundedWait) {
  for (const Options& options : {Options{.connectTimeout = 5s, .replyTimeout = 200ms, .exchangeTimeout = 10s},
                                 Options{.connectTimeout = 5s, .replyTimeout = 10s, .exchangeTimeout = 300ms}}) {
    // Only the greeting is scripted, so EHLO stays unanswered. After the time-out the client must
    // not try HELO, which the received lines confirm.
    ScriptedPeer peer({"220 ready"});
    RecordingAuth auth;
    EXPECT_EQ(Send(peer.Address(), &auth, {}, options).Text(), "smtp: timed out reading the reply");
    EXPECT_THAT(peer.Received(), ElementsAre("EHLO localhost"));
  }
}

// Sends that run at once on a multi-threaded loop, some stalling into their
// time limits, each keep to their own connection.
TEST(SmtpNetwork, ConcurrentSendsOnAThreadPool) {
  constexpr int kSends = 8;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  peers.reserve(kSends);
  for (int i = 0; i < kSends; ++i) {
    // Even peers answer a whole exchange without extensions; odd ones go silent after the
    // greeting, so their sends run into the time limit while the others proceed.
    peers.push_back(i % 2 == 0 ? std::make_unique<ScriptedPeer>(std::vector<std::string>{
                                     "220 ready", "250 hi", "250 ok", "250 ok", "354 go", "250 queued", "221 bye"})
                               : std::make_unique<ScriptedPeer>(std::vector<std::string>{"220 ready"}));
  }
  boost::asio::io_context io;
  // Sized before the sends start, so each completion handler writes to an element of its own and
  // needs no lock.
  std::vector<Error> results(kSends);
  for (int i = 0; i < kSends; ++i) {
    // Spawned before any thread runs the loop, so io.run() finds work and does not return at once.
    boost::asio::co_spawn(io,
                          SendMail(peers[i]->Address(), nullptr, "from@example.org", {"to@example.org"},
                                   "mail " + std::to_string(i), {.replyTimeout = 200ms}),
                          [&results, i](const std::exception_ptr&, Error error) { results[i] = std::move(error); });
  }
  std::vector<std::jthread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  // Destroying a jthread joins it, so every send has finished and its result is visible before the
  // checks below.
  threads.clear();
  for (int i = 0; i < kSends; ++i) {
    if (i % 2 == 0) {
      EXPECT_FALSE(results[i]) << results[i].Text();
      // Entry 4 follows EHLO, MAIL, RCPT and DATA, so it is the message. The number in its text
      // shows that no other send wrote to this connection.
      EXPECT_EQ(peers[i]->Received().at(4), "mail " + std::to_string(i) + "\r\n.\r\n");
    } else {
      EXPECT_EQ(results[i].Text(), "smtp: timed out reading the reply");
    }
  }
}

// STARTTLS against a server whose certificate a throwaway authority signed
// for localhost and 127.0.0.1; SSL_CERT_FILE makes that authority trusted.
class SmtpTls : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so all its tests share one set of certificates.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/velnorik-smtp-tls.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    certificates_ = pattern;
    const std::string command =
        std::string(VELNORIK_SMTP_TESTING_DIR) + "/make_test_certs.sh " + certificates_.string();
    // The script is expected to leave ca.pem, server.pem and server.key in the directory; the
    // lines below and the constructor read them from there.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The client loads the default trust store anew for each TLS connection, so setting the
    // variable before the first send is enough.
    setenv("SSL_CERT_FILE", (certificates_ / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(certificates_); }

  // Runs for each test and gives it a fresh server context with the shared certificate and its
  // key.
  SmtpTls() : server_(boost::asio::ssl::context::tls_server) {
    server_.use_certificate_chain_file((certificates_ / "server.pem").string());
    server_.use_private_key_file((certificates_ / "server.key").string(), boost::asio::ssl::context::pem);
  }

  // Static because the suite's setup fills it before any fixture object exists.
  static inline std::filesystem::path certificates_;
  // Handed to the peers by address. As a fixture member it outlives them, since they are local to
  // the test body.
  boost::asio::ssl::context server_;
};

// The second EHLO and its separate reply show that the extensions are asked for again under TLS.
// The credentials appear only after that.
TEST_F(SmtpTls, StartTlsComesBeforeAuth) {
  ScriptedPeer peer(
      {"220 ready", "250-mail.example.org\r\n250-STARTTLS\r\n250 AUTH LOGIN", "220 go ahead",
       "250-mail.example.org\r\n250 AUTH LOGIN", std::string(kUsernameChallenge), std::string(kPasswordChallenge),
       "235 ok", "250 ok", "250 ok", "354 go ahead", "250 queued", "221 bye"},
      &server_);
  RecordingAuth auth;
  // Connects by a name the certificate covers; the peer's default address is numeric.
  const Error error = Send(peer.Address("localhost"), &auth);
  EXPECT_FALSE(error) << error.Text();
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH LOGIN", kUser64,
                                           kSecret64, "MAIL FROM:<from@example.org>", "RCPT TO:<to@example.org>",
                                           "DATA", "Hello\r\n.\r\n", "QUIT"));
  ASSERT_EQ(auth.starts.size(), 1u);
  EXPECT_TRUE(auth.starts[0].tls);
  EXPECT_EQ(auth.starts[0].name, "localhost");
}

TEST_F(SmtpTls, CertificateForAnotherHostFailsTheHandshake) {
  ScriptedPeer peer({"220 ready", "250-mail.example.org\r\n250-STARTTLS\r\n250 AUTH LOGIN", "220 go ahead"}, &server_);
  RecordingAuth auth;
  EXPECT_THAT(Send(peer.Address("127.1"), &auth).Text(),
              HasSubstr("smtp: TLS handshake with 127.1: certificate verification failed: hostname mismatch"));
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO localhost", "STARTTLS"));
  // The authenticator is not even asked, so no credentials can reach a server that has not proved
  // its name.
  EXPECT_THAT(auth.starts, IsEmpty());
}

// The last entry puts a forged EHLO reply right behind the 220, so it already sits in the receive
// buffer when the handshake is due. If it were kept, the client would take it for the answer to
// its second EHLO, as if it had come under TLS.
TEST_F(SmtpTls, RepliesAheadOfTheHandshakeAreRefused) {
  ScriptedPeer peer({"220 ready", "250-mail.example.org\r\n250-STARTTLS\r\n250 AUTH LOGIN",
                     "220 go ahead\r\n250-mail.example.org\r\n250 AUTH PLAIN"},
                    &server_);
  RecordingAuth auth;
  EXPECT_EQ(Send(peer.Address("localhost"), &auth).Text(), "smtp: the server sent data ahead of the TLS handshake");
}

}  // namespace
}  // namespace platform::smtp
