/*
 * Sends plain-text mail over SMTP along two paths that meet in Deliver. Send awaits the delivery
 * and returns its error, while Post hands an error mail to the outbox, which calls Deliver from
 * its own thread. Init decides which state the sender is in: with a setting missing it stays off
 * and has no outbox.
 */
#include "internal/services/mailer/mailer.hpp"

#include <vector>

#include <fmt/format.h>

#include "internal/services/mailer/auth.hpp"
#include "platform/smtp/smtp.hpp"
#include "platform/text/text.hpp"

namespace services::mailer {

namespace {

// Takes its strings by value so that the coroutine frame owns them while the delivery is
// suspended.
platform::Task<platform::Error> Deliver(std::string host, std::string port, std::string user, std::string password,
                                        std::string recipient, std::string subject, std::string text) {
  // Built first because it reads recipient, which is moved from below. A refused header value also
  // ends here, before any connection.
  auto message = BuildMessage(recipient, user, subject, text);
  if (!message) co_return message.error();
  auto auth = GetMailerAuth(user, password);
  std::vector<std::string> recipients{std::move(recipient)};
  // SendMail gets a bare pointer, so auth has to stay in this frame until the await ends.
  co_return co_await platform::smtp::SendMail(host + ":" + port, auth.get(), user, std::move(recipients),
                                              std::move(*message));
}

}  // namespace

platform::Result<std::unique_ptr<interfaces::IMailer>> Init(const interfaces::IEnv& env) {
  // Checked before the mail settings, so a bad rate is an error even when mail is off.
  const auto rate = ParseMailRate(env.GetMailRate());
  if (!rate) return platform::Fail(rate.error());
  auto sender = std::make_unique<mailer>();
  std::string host(platform::text::Trim(env.GetSMTPHost()));
  std::string port(platform::text::Trim(env.GetSMTPPort()));
  std::string user(platform::text::Trim(env.GetSMTPUser()));
  std::string password(platform::text::Trim(env.GetSMTPPassword()));
  // White space alone counts as missing. The sender then goes back with its strings empty and
  // errorMails null, even if some settings were given.
  if (host.empty() || port.empty() || user.empty() || password.empty()) return sender;
  sender->isEnabled = true;
  sender->host = std::move(host);
  sender->port = std::move(port);
  sender->user = std::move(user);
  sender->password = std::move(password);
  // The outbox keeps copies of the settings, not the sender.
  sender->errorMails = std::make_unique<outbox>(
      [host = sender->host, port = sender->port, user = sender->user, password = sender->password](
          std::string recipient, std::string subject, std::string text) {
        return Deliver(host, port, user, password, std::move(recipient), std::move(subject), std::move(text));
      },
      *rate);
  return sender;
}

platform::Result<std::string> BuildMessage(std::string_view recipient, std::string_view from, std::string_view subject,
                                           std::string_view text) {
  // The text is left out of this check: it follows the empty line, where a line break can't start
  // a header.
  for (std::string_view value : {recipient, from, subject}) {
    if (auto err = platform::smtp::ValidateLine(value)) return platform::Fail(err);
  }
  return fmt::format("To: {}\r\nFrom: {}\r\nSubject: {}\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\n{}\r\n",
                     recipient, from, subject, text);
}

platform::Task<platform::Error> mailer::Send(std::string recipient, std::string subject, std::string text) {
  if (!isEnabled) co_return platform::Error{};
  co_return co_await Deliver(host, port, user, password, std::move(recipient), std::move(subject), std::move(text));
}

void mailer::Post(interfaces::ErrorMail mail) {
  if (errorMails) errorMails->Post(std::move(mail));
}

interfaces::MailCounts mailer::Counts() const { return errorMails ? errorMails->Counts() : interfaces::MailCounts{}; }

}  // namespace services::mailer
