/*
 * Checks the sender from its settings down to the bytes on the wire. The Init tests look at the
 * fields of the built mailer, and the message tests call BuildMessage alone. The Send tests run
 * the coroutine to its end with RunSync against a ScriptedPeer, which gives prepared replies and
 * records what the client sent. The last test needs a real server and is skipped without one.
 */
#include "internal/services/mailer/mailer.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/services/env/fake.hpp"
#include "platform/context/run_sync.hpp"
#include "platform/smtp/testing/scripted_peer.hpp"

namespace services::mailer {
namespace {

using platform::Error;
using platform::RunSync;
using platform::smtp::testing::ScriptedPeer;
using ::testing::ElementsAre;

// The configuration with only the mail settings filled in.
services::env::FakeEnv MailEnv(std::string host, std::string port, std::string user, std::string password) {
  services::env::FakeEnv env;
  env.smtpHost = std::move(host);
  env.smtpPort = std::move(port);
  env.smtpUser = std::move(user);
  env.smtpPassword = std::move(password);
  return env;
}

// Init returns the interface, and the tests need the fields behind it. The cast to a reference
// throws if the object is of another type, and the result is valid only as long as sender is.
const mailer& AsMailer(const std::unique_ptr<interfaces::IMailer>& sender) {
  return dynamic_cast<const mailer&>(*sender);
}

// Fills in the fields by hand instead of going through Init, so there is no outbox. The host is
// the test's choice because the authenticator judges by that name, while the port is always the
// peer's.
mailer EnabledMailer(const ScriptedPeer& peer, std::string host) {
  const std::string address = peer.Address();
  mailer m;
  m.isEnabled = true;
  m.host = std::move(host);
  m.port = address.substr(address.rfind(':') + 1);
  m.user = "blog@example.org";
  m.password = "secret";
  return m;
}

TEST(MailerInit, TrimsEverySetting) {
  // The space inside " pass word " has to survive, since only the ends are trimmed.
  auto sender = Init(MailEnv(" smtp.example.org\t", " 587 ", "\tblog@example.org ", " pass word "));
  ASSERT_TRUE(sender);
  const mailer& m = AsMailer(*sender);
  EXPECT_TRUE(m.isEnabled);
  EXPECT_EQ(m.host, "smtp.example.org");
  EXPECT_EQ(m.port, "587");
  EXPECT_EQ(m.user, "blog@example.org");
  EXPECT_EQ(m.password, "pass word");
}

TEST(MailerInit, AnyMissingSettingSwitchesMailOff) {
  // Each row lacks one setting, twice by white space alone.
  for (const auto& env : {MailEnv("", "587", "u", "p"), MailEnv("h", "   ", "u", "p"), MailEnv("h", "587", "", "p"),
                          MailEnv("h", "587", "u", " \t ")}) {
    auto sender = Init(env);
    ASSERT_TRUE(sender);
    const mailer& m = AsMailer(*sender);
    EXPECT_FALSE(m.isEnabled);
    // The three settings that were given are not kept either.
    EXPECT_EQ(m.host + m.port + m.user + m.password, "");
    (*sender)->Post({.recipient = "admin@example.org", .subject = "s", .text = "t", .code = 500});
    // A post to a sender that is off is not even counted as held back.
    EXPECT_EQ(m.Counts().sent + m.Counts().failed + m.Counts().heldBack, 0u);
  }
}

TEST(MailerInit, ABadMailRateIsTheOneError) {
  // All four mail settings are empty, which by itself would only switch mail off; the rate is
  // still checked.
  auto env = MailEnv("", "", "", "");
  env.mailRate = "20 a minute";
  auto sender = Init(env);
  ASSERT_FALSE(sender);
  EXPECT_THAT(sender.error().Text(), ::testing::StartsWith("MAIL_RATE \"20 a minute\" is not a mail rate"));
}

TEST(MailerSend, OffSucceedsWithoutConnecting) {
  ScriptedPeer peer({"220 ready"});
  mailer m = EnabledMailer(peer, "127.0.0.1");
  // Host, port and login stay usable, so the flag alone has to prevent the connection.
  m.isEnabled = false;
  EXPECT_FALSE(RunSync(m.Send("admin@example.org", "subject", "text")));
  EXPECT_FALSE(peer.Accepted());
}

// The line break after the text is added by BuildMessage, and the UTF-8 subject goes out as it is.
TEST(MailerMessage, IsExactlyTheHeaderAndTheText) {
  auto message =
      BuildMessage("admin@example.org", "blog@example.org", "Ошибка на сайте morvalin.ru", "Код: 500\r\nТекст: boom");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "To: admin@example.org\r\n"
            "From: blog@example.org\r\n"
            "Subject: Ошибка на сайте morvalin.ru\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "\r\n"
            "Код: 500\r\nТекст: boom\r\n");
}

TEST(MailerMessage, RefusesLineBreaksInHeaderValues) {
  // One row for each header value, the second with a bare LF. The text has line breaks of its own
  // in every row, and the error comes from the header value alone.
  for (const auto& [recipient, from, subject] :
       {std::tuple{"a@example.org\r\nBcc: b@example.org", "blog@example.org", "s"},
        std::tuple{"a@example.org", "blog@example.org\n", "s"},
        std::tuple{"a@example.org", "blog@example.org", "s\r\nBcc: b@example.org"}}) {
    auto message = BuildMessage(recipient, from, subject, "text\nwith\r\nlines");
    ASSERT_FALSE(message) << subject;
    EXPECT_EQ(message.error().Text(), "smtp: A line must not contain CR or LF");
  }
}

TEST(MailerSend, DeliversTheMessageWithLoginToALocalServer) {
  // Ten replies to nine client messages, because the server speaks first with its 220 greeting.
  ScriptedPeer peer({"220 ready", "250-mail.example.org\r\n250 AUTH LOGIN", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6",
                     "235 2.7.0 ok", "250 ok", "250 ok", "354 go ahead", "250 queued", "221 bye"});
  mailer m = EnabledMailer(peer, "127.0.0.1");
  // The text has a bare LF and a line that begins with a dot. On the wire the LF becomes CRLF and
  // the dot is doubled, since a line with a single dot ends the mail in SMTP.
  const Error error = RunSync(m.Send("admin@example.org", "Ошибка", "first\n.second"));
  EXPECT_FALSE(error) << error.Text();
  EXPECT_THAT(peer.Received(),
              ElementsAre("EHLO localhost", "AUTH LOGIN", "YmxvZ0BleGFtcGxlLm9yZw==", "c2VjcmV0",
                          "MAIL FROM:<blog@example.org>", "RCPT TO:<admin@example.org>", "DATA",
                          "To: admin@example.org\r\nFrom: blog@example.org\r\nSubject: Ошибка\r\n"
                          "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\nfirst\r\n..second\r\n.\r\n",
                          "QUIT"));
}

TEST(MailerSend, RemoteServerWithoutTlsGetsQuitAndNoCredentials) {
  // The peer does offer LOGIN, so the refusal comes from the authenticator's Start, before any
  // AUTH command. The connection is still closed in order with QUIT.
  ScriptedPeer peer({"220 ready", "250-mail.example.org\r\n250 AUTH LOGIN", "221 bye"});
  // 127.1 reaches the loopback peer under a name that is not the local machine's.
  mailer m = EnabledMailer(peer, "127.1");
  EXPECT_EQ(RunSync(m.Send("admin@example.org", "s", "t")).Text(), "unencrypted connection");
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO localhost", "QUIT"));
}

// The client cancels the exchange with "*", reads the 501 that answers it and then quits. The
// caller gets the authenticator's error, not the server's 501.
TEST(MailerSend, UnexpectedChallengeAbortsTheExchange) {
  ScriptedPeer peer(
      {"220 ready", "250-mail.example.org\r\n250 AUTH LOGIN", "334 TG9naW46", "501 5.5.2 cancelled", "221 bye"});
  mailer m = EnabledMailer(peer, "localhost");
  EXPECT_EQ(RunSync(m.Send("admin@example.org", "s", "t")).Text(), "unexpected server challenge: login");
  EXPECT_THAT(peer.Received(), ElementsAre("EHLO localhost", "AUTH LOGIN", "*", "QUIT"));
}

// Run by tests/test_smtp_aiosmtpd.py against a real mail server, which then
// checks what was delivered.
TEST(MailerDelivery, ThroughTheServerInTheEnvironment) {
  // An unset variable becomes an empty string, because a std::string must not be built from the
  // null pointer that getenv returns.
  auto setting = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  const std::string host = setting("VELNORIK_TEST_SMTP_HOST");
  if (host.empty()) GTEST_SKIP() << "VELNORIK_TEST_SMTP_HOST is not set";
  auto sender = Init(MailEnv(host, setting("VELNORIK_TEST_SMTP_PORT"), setting("VELNORIK_TEST_SMTP_USER"),
                             setting("VELNORIK_TEST_SMTP_PASSWORD")));
  ASSERT_TRUE(sender);
  const Error error =
      RunSync((*sender)->Send(setting("VELNORIK_TEST_SMTP_RECIPIENT"), setting("VELNORIK_TEST_SMTP_SUBJECT"),
                              setting("VELNORIK_TEST_SMTP_TEXT")));
  // When this is empty the delivery has to succeed; otherwise the error has to contain it.
  const std::string expected = setting("VELNORIK_TEST_SMTP_EXPECT_ERROR");
  if (expected.empty()) {
    EXPECT_FALSE(error) << error.Text();
  } else {
    EXPECT_THAT(error.Text(), ::testing::HasSubstr(expected));
  }
}

}  // namespace
}  // namespace services::mailer
