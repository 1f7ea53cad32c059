/*
 * Runs the outbox against Inbox, an in-memory receiver that can stall or fail mails, and checks
 * the rate limiter and its setting on their own. Since the outbox sends on its own thread, the
 * tests post, poll with Eventually until the counts or texts fit, and only then compare. ErrorsIn
 * reads the texts back into counts by code, which shows whether an error was lost or told twice.
 * In each test the Inbox is declared before the outbox, so it outlives the thread that uses it.
 */
#include "internal/services/mailer/outbox.hpp"

#include <algorithm>
#include <atomic>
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
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace services::mailer {
namespace {

using platform::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A mail server stand-in: keeps each text; may hold mails and fail.
class Inbox {
 public:
  SendFunc Sender() {
    // The coroutine reaches this through the closure, so the closure must live until the coroutine
    // ends. The outbox keeps it in send_ for that long.
    return [this](std::string recipient, std::string, std::string text) -> platform::Task<Error> {
      {
        // Released before the first await: both senders share one thread, and a lock kept across a
        // suspension would block the other one.
        const std::lock_guard lock(mutex_);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // Polls with an asynchronous timer instead of sleeping, which leaves the thread free for the
      // second sender to arrive.
      while (held_) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      const std::lock_guard lock(mutex_);
      --inFlight_;
      // A failed mail leaves no text behind, so Texts holds delivered mails only.
      if (failNext_ > 0) {
        --failNext_;
        co_return Error("smtp: 451 try again later");
      }
      texts_.push_back(std::move(text));
      recipients_.push_back(std::move(recipient));
      co_return Error();
    };
  }
  // While held, a mail that arrives is not answered.
  void Hold(bool held) { held_ = held; }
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
  // Atomic because the wait loop reads it without the mutex.
  std::atomic<bool> held_{false};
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

// The text opens with "Код: 500", colon before the number, whereas a summary line reads "Код 500:
// 3". ErrorsIn tells the two apart by that.
interfaces::ErrorMail Mail(int code, const std::string& text = "boom") {
  return {.recipient = "admin@example.org",
          .subject = "Ошибка",
          .text = "Код: " + std::to_string(code) + "\r\nТекст: " + text,
          .code = code};
}

// By code, the errors that mails tell of: each mail's own, if it has one, and those it sums up.
std::map<int, std::uint64_t> ErrorsIn(const std::vector<std::string>& texts) {
  static const std::regex kOwn("^Код: ([0-9]+)\r\n");
  static const std::regex kCount("\r\nКод ([0-9]+): ([0-9]+)");
  std::map<int, std::uint64_t> told;
  for (const auto& text : texts) {
    if (std::smatch own; std::regex_search(text, own, kOwn)) ++told[std::stoi(own[1])];
    // Counts are searched only from the start of the sum, so nothing in the mail's own text is
    // taken for one. A 405 mail that ends with "и ещё 1 ошибка…" and "Код 500: 1" gives {405: 1,
    // 500: 1}.
    const auto sum = text.find("и ещё ");
    if (sum == std::string::npos) continue;
    const std::string counts = text.substr(sum);
    for (std::sregex_iterator it(counts.begin(), counts.end(), kCount), end; it != end; ++it) {
      told[std::stoi((*it)[1])] += std::stoull((*it)[2]);
    }
  }
  return told;
}

std::uint64_t Total(const std::map<int, std::uint64_t>& told) {
  std::uint64_t total = 0;
  for (const auto& [code, count] : told) total += count;
  return total;
}

TEST(Summary, CountsByCodeInRussian) {
  // The totals cover the three word forms: 1 and 21 take the singular, 22 takes "ошибки", and 5,
  // 11, 112 and 2980 take "ошибок". The 21 is made of 14 and 7, so the form follows the total and
  // not a single count.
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
  // With one token an hour no refill matters during the test: of ten posts three use up the burst
  // and seven are held back.
  outbox box(inbox.Sender(), {.count = 1, .period = std::chrono::hours(1), .burst = 3});
  for (int i = 0; i < 10; ++i) box.Post(Mail(i % 2 == 0 ? 500 : 405));

  ASSERT_TRUE(Eventually([&] { return box.Counts().sent == 3; }));
  EXPECT_EQ(box.Counts().heldBack, 7u);
  EXPECT_EQ(box.Counts().failed, 0u);
  const auto texts = inbox.Texts();
  ASSERT_EQ(texts.size(), 3u);
  // Every mail starts with an error of its own; a sum sent alone would start with "и ещё" and
  // would need a fourth token.
  for (const auto& text : texts) EXPECT_THAT(text, StartsWith("Код: ")) << text;
  // What the mails did not sum up yet waits for the next token.
  EXPECT_LE(Total(ErrorsIn(texts)), 10u);
}

TEST(Outbox, SumsUpWhatWasHeldBackInAMailOfItsOwn) {
  Inbox inbox;
  // A token comes every 20 ms and only one can be saved up, so a quick run of 40 posts is mostly
  // held back and has to arrive in sums.
  outbox box(inbox.Sender(), {.count = 50, .period = std::chrono::seconds(1), .burst = 1});
  constexpr int kErrors = 40;
  for (int i = 0; i < kErrors; ++i) box.Post(Mail(i < 30 ? 500 : 413));

  const std::map<int, std::uint64_t> all = {{413, 10}, {500, 30}};
  // The text is stored before the outbox counts the mail as sent, so the test waits for both to
  // agree.
  ASSERT_TRUE(Eventually([&] { return ErrorsIn(inbox.Texts()) == all && box.Counts().sent == inbox.Texts().size(); }))
      << Total(ErrorsIn(inbox.Texts()));
  const auto texts = inbox.Texts();
  EXPECT_LT(texts.size(), static_cast<std::size_t>(kErrors));
  ASSERT_GT(box.Counts().heldBack, 0u);
  EXPECT_TRUE(std::ranges::any_of(texts, [](const std::string& t) { return t.find("и ещё") != std::string::npos; }));
  // A sum sent alone has no recipient of its own and goes to that of the last mail held back.
  for (const auto& recipient : inbox.Recipients()) EXPECT_EQ(recipient, "admin@example.org");
}

TEST(Outbox, AFailedMailIsLoggedAndSummedUpInTheNext) {
  Inbox inbox;
  // The burst covers both mails, so the failure is the only reason for a sum here.
  outbox box(inbox.Sender(), {.count = 1, .period = std::chrono::hours(1), .burst = 5});
  inbox.FailNext(1);
  ::testing::internal::CaptureStderr();
  box.Post(Mail(500, "first"));
  // The outbox raises this count after it has logged, so the captured output is complete once the
  // count is 1.
  ASSERT_TRUE(Eventually([&] { return box.Counts().failed == 1; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" smtp: 451 try again later\n"));

  // After a failure the sum is not sent alone, so the failed 500 stays put until this mail takes
  // it along. That makes the exact text below predictable.
  box.Post(Mail(405, "second"));
  ASSERT_TRUE(Eventually([&] { return box.Counts().sent == 1; }));
  EXPECT_EQ(inbox.Texts().front(), "Код: 405\r\nТекст: second\r\n\r\nи ещё 1 ошибка…\r\nКод 500: 1");
}

TEST(Outbox, NeverMoreThanTwoConnectionsAndABoundedQueue) {
  Inbox inbox;
  // The limit is far above the 300 posts, so only the full queue can hold mails back.
  outbox box(inbox.Sender(), {.count = 10000, .period = std::chrono::seconds(1), .burst = 10000});
  inbox.Hold(true);
  constexpr std::size_t kErrors = 300;
  for (std::size_t i = 0; i < kErrors; ++i) box.Post(Mail(500));

  // The queue holds kCapacity mails, and the two senders hold one each at most.
  const std::uint64_t heldBack = box.Counts().heldBack;
  // 300 posts less 100 queued and at most 2 in the senders' hands leave 198 to 200 held back,
  // depending on how soon the senders take their mails.
  EXPECT_GE(heldBack, kErrors - outbox::kCapacity - outbox::kSenders);
  EXPECT_LE(heldBack, kErrors - outbox::kCapacity);
  // Both senders wait on the mail server, and no third one comes.
  ASSERT_TRUE(Eventually([&] { return inbox.MaxInFlight() == static_cast<int>(outbox::kSenders); }));
  inbox.Hold(false);
  // Once released, the queued mails and the sums they carry have to tell of all 300 errors exactly
  // once.
  ASSERT_TRUE(Eventually(
      [&] { return Total(ErrorsIn(inbox.Texts())) == kErrors && box.Counts().sent == inbox.Texts().size(); }));
  EXPECT_EQ(inbox.MaxInFlight(), static_cast<int>(outbox::kSenders));
}

TEST(MailRate, ParsesTheSetting) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Blank text gives the default, a rate without a burst takes its count as the burst, and a burst
  // may be larger than the count, as in 3/min burst 40.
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
  // The form is strict: signs, inner or doubled spaces, other unit names and trailing text are
  // refused, and so are zero and numbers that are too large.
  for (const std::string bad : {"20",
                                "20/",
                                "/min",
                                "20/minute",
                                "20/m",
                                "0/min",
                                "-5/min",
                                "+5/min",
                                "20 / min",
                                "20/min burst 0",
                                "20/min burst ",
                                "20/min burst x",
                                "20/min  burst 5",
                                "20/min burst 5x",
                                "20/min burst=5",
                                "100001/s",
                                "20/min burst 10001",
                                "twenty/min",
                                "20/min,20",
                                "1e3/s"}) {
    const auto parsed = ParseMailRate(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_THAT(parsed.error().Text(), StartsWith("MAIL_RATE \"")) << bad;
  }
}

TEST(TokenBucket, RefillsAtTheRateUpToTheBurst) {
  // The bucket is told the time in each call, so the test moves a made-up clock and never sleeps.
  const auto start = TokenBucket::Clock::time_point{};
  TokenBucket bucket({.count = 2, .period = std::chrono::seconds(1), .burst = 3}, start);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(start));
  EXPECT_FALSE(bucket.Take(start));
  // At two a second a token takes 500 ms. The wait comes out slightly longer than that, which
  // rounds up to 501, so a caller who waits it out does not wake too early.
  EXPECT_EQ(std::chrono::ceil<std::chrono::milliseconds>(bucket.UntilNext(start)), std::chrono::milliseconds(501));
  // A refused Take must not lose the part of a token earned so far, or the two takes at 1000 ms
  // would fail.
  EXPECT_FALSE(bucket.Take(start + std::chrono::milliseconds(499)));
  // A second of two a second: two tokens.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(bucket.Take(start + std::chrono::milliseconds(1000)));
  EXPECT_FALSE(bucket.Take(start + std::chrono::milliseconds(1000)));
  // An hour of quiet fills it to the burst, no more.
  const auto later = start + std::chrono::hours(1);
  EXPECT_EQ(bucket.UntilNext(later), TokenBucket::Clock::duration::zero());
  // An hour at this rate would earn 7200 tokens, yet only three can be taken.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(later));
  EXPECT_FALSE(bucket.Take(later));
}

}  // namespace
}  // namespace services::mailer
