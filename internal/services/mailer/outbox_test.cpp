#include "internal/services/mailer/outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace services::mailer {
namespace {

using platform::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A mail server stand-in: keeps each text, may take a while and fail.
class Inbox {
 public:
  SendFunc Sender(std::chrono::milliseconds takes = {}) {
    return [this, takes](std::string recipient, std::string, std::string text) -> platform::Task<Error> {
      {
        const std::lock_guard lock(mutex_);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      }
      if (takes.count() > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, takes);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      const std::lock_guard lock(mutex_);
      --inFlight_;
      if (failNext_ > 0) {
        --failNext_;
        co_return Error("smtp: 451 try again later");
      }
      texts_.push_back(std::move(text));
      recipients_.push_back(std::move(recipient));
      co_return Error();
    };
  }
  void FailNext(int count) {
    const std::lock_guard lock(mutex_);
    failNext_ = count;
  }
  std::vector<std::string> Texts() const {
    const std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<std::string> Recipients() const {
    const std::lock_guard lock(mutex_);
    return recipients_;
  }
  int MaxInFlight() const {
    const std::lock_guard lock(mutex_);
    return maxInFlight_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<std::string> recipients_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  int failNext_ = 0;
};

// Waits for the outbox to reach a state; the limit only ends a broken run.
template <class Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

interfaces::ErrorMail Mail(int code, std::string text = "boom") {
  return {.recipient = "admin@example.org", .subject = "Ошибка", .text = "Код: " + std::to_string(code) + "\r\nТекст: " + text, .code = code};
}

// The errors a mail tells of: its own, if it has one, and those it sums up.
std::uint64_t ErrorsIn(const std::string& text) {
  std::uint64_t errors = text.starts_with("Код: ") ? 1 : 0;
  static const std::regex kSum("и ещё ([0-9]+) ");
  if (std::smatch match; std::regex_search(text, match, kSum)) errors += std::stoull(match[1]);
  return errors;
}

TEST(Summary, CountsByCodeInRussian) {
  const std::vector<std::pair<std::map<int, std::uint64_t>, std::string>> cases = {
      {{{500, 1}}, "и ещё 1 ошибка…\r\nКод 500: 1"},
      {{{500, 3}, {405, 2}}, "и ещё 5 ошибок…\r\nКод 405: 2\r\nКод 500: 3"},
      {{{400, 22}}, "и ещё 22 ошибки…\r\nКод 400: 22"},
      {{{400, 11}}, "и ещё 11 ошибок…\r\nКод 400: 11"},
      {{{400, 14}, {500, 7}}, "и ещё 21 ошибка…\r\nКод 400: 14\r\nКод 500: 7"},
      {{{500, 112}}, "и ещё 112 ошибок…\r\nКод 500: 112"},
      {{{500, 2980}}, "и ещё 2980 ошибок…\r\nКод 500: 2980"},
  };
  for (const auto& [heldBack, text] : cases) EXPECT_EQ(Summary(heldBack), text);
}

TEST(Outbox, SendsAtMostTheBurstAndCountsTheRest) {
  Inbox inbox;
  outbox box(inbox.Sender(), {.count = 1, .period = std::chrono::hours(1), .burst = 3});
  for (int i = 0; i < 10; ++i) box.Post(Mail(i % 2 == 0 ? 500 : 405));

  ASSERT_TRUE(Eventually([&] { return box.Counts().sent == 3; }));
  EXPECT_EQ(box.Counts().heldBack, 7u);
  EXPECT_EQ(box.Counts().failed, 0u);
  const auto texts = inbox.Texts();
  ASSERT_EQ(texts.size(), 3u);
  std::uint64_t told = 0;
  for (const auto& text : texts) {
    EXPECT_THAT(text, StartsWith("Код: ")) << text;
    told += ErrorsIn(text);
  }
  // What the mails did not sum up yet waits for the next token.
  EXPECT_LE(told, 10u);
}

TEST(Outbox, SumsUpWhatWasHeldBackInAMailOfItsOwn) {
  Inbox inbox;
  outbox box(inbox.Sender(), {.count = 50, .period = std::chrono::seconds(1), .burst = 1});
  constexpr int kErrors = 40;
  for (int i = 0; i < kErrors; ++i) box.Post(Mail(i < 30 ? 500 : 413));

  const auto told = [&] {
    std::uint64_t errors = 0;
    for (const auto& text : inbox.Texts()) errors += ErrorsIn(text);
    return errors;
  };
  ASSERT_TRUE(Eventually([&] { return told() == kErrors; })) << told();
  const auto texts = inbox.Texts();
  EXPECT_EQ(box.Counts().sent, texts.size());
  ASSERT_GT(box.Counts().heldBack, 0u);
  EXPECT_LT(texts.size(), static_cast<std::size_t>(kErrors));
  const auto sum = std::ranges::find_if(texts, [](const std::string& t) { return t.find("и ещё") != std::string::npos; });
  ASSERT_NE(sum, texts.end());
  EXPECT_THAT(*sum, HasSubstr("Код 413: "));
  for (const auto& recipient : inbox.Recipients()) EXPECT_EQ(recipient, "admin@example.org");
}

TEST(Outbox, AFailedMailIsLoggedAndSummedUpInTheNext) {
  Inbox inbox;
  outbox box(inbox.Sender(), {.count = 1, .period = std::chrono::hours(1), .burst = 5});
  inbox.FailNext(1);
  ::testing::internal::CaptureStderr();
  box.Post(Mail(500, "first"));
  ASSERT_TRUE(Eventually([&] { return box.Counts().failed == 1; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" smtp: 451 try again later\n"));

  box.Post(Mail(405, "second"));
  ASSERT_TRUE(Eventually([&] { return box.Counts().sent == 1; }));
  EXPECT_EQ(inbox.Texts().front(), "Код: 405\r\nТекст: second\r\n\r\nи ещё 1 ошибка…\r\nКод 500: 1");
}

TEST(Outbox, NeverMoreThanTwoConnectionsAndABoundedQueue) {
  Inbox inbox;
  outbox box(inbox.Sender(std::chrono::milliseconds(20)), {.count = 10000, .period = std::chrono::seconds(1), .burst = 10000});
  constexpr std::size_t kErrors = 300;
  for (std::size_t i = 0; i < kErrors; ++i) box.Post(Mail(500));

  // The queue holds kCapacity mails; at most kSenders more were taken out of it while posting.
  EXPECT_GE(box.Counts().heldBack, kErrors - outbox::kCapacity - outbox::kSenders);
  ASSERT_TRUE(Eventually([&] { return box.Counts().sent + box.Counts().heldBack >= kErrors && inbox.Texts().size() == box.Counts().sent; }));
  EXPECT_LE(inbox.MaxInFlight(), static_cast<int>(outbox::kSenders));
}

TEST(MailRate, ParsesTheSetting) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const std::vector<std::pair<std::string, MailRate>> good = {
      {"", {.count = 20, .period = minutes(1), .burst = 20}},
      {"  ", {.count = 20, .period = minutes(1), .burst = 20}},
      {"20/min", {.count = 20, .period = minutes(1), .burst = 20}},
      {"5/s", {.count = 5, .period = seconds(1), .burst = 5}},
      {"100/h burst 10", {.count = 100, .period = hours(1), .burst = 10}},
      {" 3/min burst 40 ", {.count = 3, .period = minutes(1), .burst = 40}},
  };
  for (const auto& [text, rate] : good) {
    const auto parsed = ParseMailRate(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, rate) << text;
  }
  for (const std::string bad : {"20", "20/", "/min", "20/minute", "20/m", "0/min", "-5/min", "+5/min", "20 / min",
                                "20/min burst 0", "20/min burst ", "20/min burst x", "20/min  burst 5", "20/min burst 5x",
                                "20/min burst=5", "100001/s", "20/min burst 10001", "twenty/min", "20/min,20", "1e3/s"}) {
    const auto parsed = ParseMailRate(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_THAT(parsed.error().Text(), StartsWith("MAIL_RATE \"")) << bad;
  }
}

TEST(TokenBucket, RefillsAtTheRateUpToTheBurst) {
  const auto start = TokenBucket::Clock::time_point{};
  TokenBucket bucket({.count = 2, .period = std::chrono::seconds(1), .burst = 3}, start);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(start));
  EXPECT_FALSE(bucket.Take(start));
  EXPECT_EQ(std::chrono::ceil<std::chrono::milliseconds>(bucket.UntilNext(start)), std::chrono::milliseconds(501));
  EXPECT_FALSE(bucket.Take(start + std::chrono::milliseconds(499)));
  // A second of two a second: two tokens.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(bucket.Take(start + std::chrono::milliseconds(1000)));
  EXPECT_FALSE(bucket.Take(start + std::chrono::milliseconds(1000)));
  // An hour of quiet fills it to the burst, no more.
  const auto later = start + std::chrono::hours(1);
  EXPECT_EQ(bucket.UntilNext(later), TokenBucket::Clock::duration::zero());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(later));
  EXPECT_FALSE(bucket.Take(later));
}

}  // namespace
}  // namespace services::mailer
