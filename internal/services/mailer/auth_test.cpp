/*
 * Pins down the LOGIN exchange by calling the authenticator directly, with no connection. Start
 * decides from the host name and the TLS flag whether to go on, and Next then answers the server's
 * challenges. Each case gets a fresh object, so none depends on the one before.
 */
#include "internal/services/mailer/auth.hpp"

#include <gtest/gtest.h>

namespace services::mailer {
namespace {

using platform::smtp::ServerInfo;

TEST(MailerAuth, StartsLoginOnlyOverTlsOrOnTheLocalMachine) {
  struct Case {
    std::string host;
    bool tls;
    bool allowed;
  };
  // Only the TLS flag separates the two mail.example.org rows. The last two rows show that a local
  // name must match as a whole: 127.1 is refused, and so is a name that merely begins with
  // localhost.
  for (const auto& c : {Case{"localhost", false, true}, Case{"127.0.0.1", false, true}, Case{"::1", false, true},
                        Case{"mail.example.org", true, true}, Case{"mail.example.org", false, false},
                        Case{"127.1", false, false}, Case{"localhost.example.org", false, false}}) {
    mailerAuth auth("user", "secret");
    auto start = auth.Start(ServerInfo{.name = c.host, .tls = c.tls, .auth = {"LOGIN"}});
    if (c.allowed) {
      ASSERT_TRUE(start) << c.host;
      EXPECT_EQ(start->mechanism, "LOGIN");
      EXPECT_EQ(start->initialResponse, "");
    } else {
      ASSERT_FALSE(start) << c.host;
      EXPECT_EQ(start.error().Text(), "unencrypted connection");
    }
  }
}

TEST(MailerAuth, AnswersUserNameAndPasswordChallenges) {
  struct Case {
    std::string_view challenge;
    std::string_view answer;
  };
  for (const auto& c : {Case{"Username:", "user"}, Case{"Password:", "secret"}, Case{"  USERNAME:\t", "user"},
                        Case{"password", "secret"}, Case{"PassWord", "secret"}}) {
    mailerAuth auth("user", "secret");
    auto answer = auth.Next(c.challenge, true);
    ASSERT_TRUE(answer) << c.challenge << ": " << answer.error().Text();
    EXPECT_EQ(*answer, c.answer) << c.challenge;
  }
}

TEST(MailerAuth, RefusesOtherChallengesWithTheirNormalisedText) {
  struct Case {
    std::string_view challenge;
    std::string_view error;
  };
  // White space at the ends is trimmed, case lowered and one trailing colon removed. "Password :"
  // thus becomes "password ", and the space that was inside spoils the match.
  for (const auto& c :
       {Case{"Login:", "unexpected server challenge: login"},
        Case{"Username::", "unexpected server challenge: username:"},
        Case{" What Now? ", "unexpected server challenge: what now?"},
        Case{"Password :", "unexpected server challenge: password "}, Case{"", "unexpected server challenge: "}}) {
    mailerAuth auth("user", "secret");
    auto answer = auth.Next(c.challenge, true);
    ASSERT_FALSE(answer) << c.challenge;
    EXPECT_EQ(answer.error().Text(), c.error);
  }
}

// With more false there is nothing left to answer, so even "Login:", an error in the test above,
// gives an empty success.
TEST(MailerAuth, AnswersNothingOnceTheServerAccepted) {
  for (std::string_view text : {"2.7.0 Authentication successful", "Login:", ""}) {
    auto answer = GetMailerAuth("user", "secret")->Next(text, false);
    ASSERT_TRUE(answer) << text;
    EXPECT_EQ(*answer, "");
  }
}

}  // namespace
}  // namespace services::mailer
