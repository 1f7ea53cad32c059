#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/env.hpp"
#include "internal/interfaces/mailer.hpp"
#include "internal/services/mailer/outbox.hpp"
#include "platform/error/error.hpp"

namespace services::mailer {

// The mail sender: one plain-text mail per call, over a connection of its
// own. Off (and every send a success, every post dropped) unless all four
// settings were given. Error mails go through the outbox that Init builds.
class mailer final : public interfaces::IMailer {
 public:
  platform::Task<platform::Error> Send(std::string recipient, std::string subject, std::string text) override;
  void Post(interfaces::ErrorMail mail) override;
  interfaces::MailCounts Counts() const override;

  bool isEnabled = false;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::unique_ptr<outbox> errorMails;
};

// Builds the sender from the four mail settings and MAIL_RATE; a MAIL_RATE
// that is not a rate is the one error.
platform::Result<std::unique_ptr<interfaces::IMailer>> Init(const interfaces::IEnv& env);

// The message bytes: the To, From, Subject and Content-Type header lines, an
// empty line and the text. A header value with CR or LF in it is refused, so
// that no one can add header lines of their own.
platform::Result<std::string> BuildMessage(std::string_view recipient, std::string_view from, std::string_view subject,
                                           std::string_view text);

}  // namespace services::mailer
