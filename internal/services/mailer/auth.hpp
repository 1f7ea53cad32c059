#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/smtp/smtp.hpp"

namespace services::mailer {

// The LOGIN authenticator for one mail. It gives the credentials only over
// TLS or to the local machine, never unprotected to another host.
class mailerAuth final : public platform::smtp::Auth {
 public:
  mailerAuth(std::string username, std::string password);

  platform::Result<platform::smtp::AuthStart> Start(const platform::smtp::ServerInfo& server) override;
  // Answers the user name and password challenges, whatever their case and
  // surrounding white space, with or without a trailing ":".
  platform::Result<std::string> Next(std::string_view fromServer, bool more) override;

 private:
  std::string username;
  std::string password;
};

std::unique_ptr<platform::smtp::Auth> GetMailerAuth(std::string username, std::string password);

}  // namespace services::mailer
