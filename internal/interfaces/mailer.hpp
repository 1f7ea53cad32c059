#pragma once

#include <cstdint>
#include <string>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"

namespace interfaces {

// A mail about a failed request, for the administrator.
struct ErrorMail {
  std::string recipient;
  std::string subject;
  std::string text;
  int code = 0;  // the error's code: mails that are held back are summed up by it
};

// What the mail sender has done since start-up.
struct MailCounts {
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t heldBack = 0;  // over the rate limit or past a full queue; summed up in a later mail
};

class IMailer {
 public:
  virtual ~IMailer() = default;
  // Sends one mail now; the caller waits for the whole exchange.
  virtual platform::Task<platform::Error> Send(std::string recipient, std::string subject, std::string text) = 0;
  // Queues an error mail and returns at once. A few connections send the
  // queue, within the rate limit; what the limit or a full queue holds back
  // is counted by code and summed up at the end of the next mail.
  virtual void Post(ErrorMail mail) = 0;
  virtual MailCounts Counts() const = 0;
};

}  // namespace interfaces
