/*
 * Turns the text of a mail rate into a count, a period and a burst, and enforces such a rate with
 * a token bucket. Parsing cuts the burst off the end first, then splits the rest at the slash. The
 * bucket reads no clock and takes no lock: callers pass the time in, and since both Take and
 * UntilNext refill before they look, even asking for the wait changes its state.
 */
#include "internal/services/mailer/rate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace services::mailer {

namespace {

constexpr int kMaxCount = 100000;
constexpr int kMaxBurst = 10000;

constexpr std::array<std::pair<std::string_view, std::chrono::seconds>, 3> kUnits{{
    {"s", std::chrono::seconds(1)},
    {"min", std::chrono::minutes(1)},
    {"h", std::chrono::hours(1)},
}};

// A whole number from 1 to max written in plain digits.
std::optional<int> PositiveNumber(std::string_view digits, int max) {
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars would accept a minus sign, and it stops at the first character that is no digit, so
  // "20x" is caught only by comparing end. A number too large for int is caught by ec.
  if (digits.empty() || digits.front() == '-' || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

std::optional<MailRate> Parse(std::string_view text) {
  constexpr std::string_view kBurst = " burst ";
  std::optional<int> burst;
  if (const auto at = text.find(kBurst); at != std::string_view::npos) {
    burst = PositiveNumber(text.substr(at + kBurst.size()), kMaxBurst);
    // A burst that is given but bad, as in "20/min burst 0", fails the whole text instead of
    // falling back to the count.
    if (!burst) return std::nullopt;
    text = text.substr(0, at);
  }
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto count = PositiveNumber(text.substr(0, slash), kMaxCount);
  const auto unit =
      std::ranges::find(kUnits, text.substr(slash + 1), &std::pair<std::string_view, std::chrono::seconds>::first);
  if (!count || unit == kUnits.end()) return std::nullopt;
  // Without a burst the count is capped, so 50000/h gets a burst of 10000.
  return MailRate{.count = *count, .period = unit->second, .burst = burst.value_or(std::min(*count, kMaxBurst))};
}

}  // namespace

platform::Result<MailRate> ParseMailRate(std::string_view text) {
  const std::string_view trimmed = platform::text::Trim(text);
  if (trimmed.empty()) return MailRate{};
  if (auto rate = Parse(trimmed)) return *rate;
  return platform::Fail(platform::Error(
      fmt::format("MAIL_RATE \"{}\" is not a mail rate: give COUNT/UNIT with UNIT s, min or h and COUNT 1 to {}, "
                  "optionally followed by \" burst N\" with N 1 to {}, such as 20/min burst 20",
                  trimmed, kMaxCount, kMaxBurst)));
}

// The count must be above zero, since UntilNext divides by perSecond_. 20/min gives 20 / 60, a
// third of a token each second; dividing as integers would give 0.
TokenBucket::TokenBucket(MailRate rate, Clock::time_point now)
    : perSecond_(static_cast<double>(rate.count) / static_cast<double>(rate.period.count())),
      capacity_(rate.burst),
      tokens_(rate.burst),
      refilled_(now) {}

void TokenBucket::Refill(Clock::time_point now) {
  // A time that is not later leaves refilled_ alone, so no span is credited twice.
  if (now <= refilled_) return;
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  tokens_ = std::min(capacity_, tokens_ + elapsed * perSecond_);
  refilled_ = now;
}

bool TokenBucket::Take(Clock::time_point now) {
  Refill(now);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

TokenBucket::Clock::duration TokenBucket::UntilNext(Clock::time_point now) {
  Refill(now);
  if (tokens_ >= 1.0) return Clock::duration::zero();
  // With 0.25 tokens left at 20/min this is 0.75 / 0.333, or 2.25 seconds.
  const std::chrono::duration<double> wait((1.0 - tokens_) / perSecond_);
  // Rounded up, so that the token is there when the wait ends.
  return std::chrono::ceil<Clock::duration>(wait) + Clock::duration(1);
}

}  // namespace services::mailer
