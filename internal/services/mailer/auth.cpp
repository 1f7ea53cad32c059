/*
 * Answers the prompts of an SMTP LOGIN exchange with a stored user name and password. Start
 * decides whether the exchange may begin on this connection, and Next picks each reply from the
 * prompt's text, so no step counter is kept between calls.
 */
#include "internal/services/mailer/auth.hpp"

#include <algorithm>
#include <array>

#include "platform/text/text.hpp"

namespace services::mailer {

namespace {

using platform::Error;
using platform::Fail;

constexpr std::array<std::string_view, 3> kLocalHosts = {"localhost", "127.0.0.1", "::1"};

// "Username:" becomes "username", so case, outer white space and one final colon do not matter.
std::string NormalizeChallenge(std::string_view fromServer) {
  std::string_view text = platform::text::Trim(fromServer);
  if (text.ends_with(':')) text.remove_suffix(1);
  return platform::text::LowerAscii(text);
}

}  // namespace

mailerAuth::mailerAuth(std::string username, std::string password)
    : username(std::move(username)), password(std::move(password)) {}

platform::Result<platform::smtp::AuthStart> mailerAuth::Start(const platform::smtp::ServerInfo& server) {
  const bool local = std::ranges::find(kLocalHosts, server.name) != kLocalHosts.end();
  // LOGIN sends the credentials merely base64-encoded, so without TLS only the listed local names
  // are accepted.
  if (!server.tls && !local) return Fail(Error("unencrypted connection"));
  return platform::smtp::AuthStart{.mechanism = "LOGIN", .initialResponse = ""};
}

platform::Result<std::string> mailerAuth::Next(std::string_view fromServer, bool more) {
  const std::string challenge = NormalizeChallenge(fromServer);
  // Comes before the prompt tests, so that a closing message is not rejected as an unexpected
  // challenge.
  if (!more) return std::string();
  if (challenge == "username") return username;
  if (challenge == "password") return password;
  return Fail(Error("unexpected server challenge: " + challenge));
}

std::unique_ptr<platform::smtp::Auth> GetMailerAuth(std::string username, std::string password) {
  return std::make_unique<mailerAuth>(std::move(username), std::move(password));
}

}  // namespace services::mailer
