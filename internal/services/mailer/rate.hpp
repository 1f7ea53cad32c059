#pragma once

#include <chrono>
#include <string_view>

#include "platform/error/error.hpp"

namespace services::mailer {

// How many error mails may go out: count in each period, with up to burst at once.
struct MailRate {
  int count = 20;
  std::chrono::seconds period{60};
  int burst = 20;
  bool operator==(const MailRate&) const = default;
};

// The setting MAIL_RATE: "COUNT/UNIT" with UNIT one of s, min and h, then
// optionally " burst N" (without it the burst is COUNT); no "=", which the
// configuration file cannot hold in a value. Empty gives 20/min burst 20.
// Anything else is an error naming the setting.
platform::Result<MailRate> ParseMailRate(std::string_view text);

// The rate limit as a bucket of mail tokens that refills at the rate and
// holds at most the burst; it starts full.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(MailRate rate, Clock::time_point now);
  // Takes one token if there is one.
  bool Take(Clock::time_point now);
  // How long until a token is there; zero when one is.
  Clock::duration UntilNext(Clock::time_point now);

 private:
  void Refill(Clock::time_point now);

  double perSecond_;
  double capacity_;
  double tokens_;
  Clock::time_point refilled_;
};

}  // namespace services::mailer
