/*
 * Turns posted error mails into a limited number of sent ones. Post, on the caller's thread,
 * queues a mail or counts it by code, and starts a Sender coroutine when one is needed. On the
 * outbox's own thread each Sender loops: TakeJob picks the work, send_ delivers it and Finish
 * records the result, until no work is left. The mutex guards the queue, the held-back counts and
 * the sender flags, and is not held across an await.
 */
#include "internal/services/mailer/outbox.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace services::mailer {

namespace {

namespace asio = boost::asio;
using Clock = TokenBucket::Clock;

// "ошибка", "ошибки" or "ошибок", as the number before it needs.
std::string_view Errors(std::uint64_t count) {
  const std::uint64_t lastTwo = count % 100;
  const std::uint64_t last = count % 10;
  // 21 gives "ошибка" and 22 "ошибки", but 11 and 112 end in 11 and 12 and fall through to
  // "ошибок".
  if (last == 1 && lastTwo != 11) return "ошибка";
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return "ошибки";
  return "ошибок";
}

void Merge(std::map<int, std::uint64_t>& into, const std::map<int, std::uint64_t>& from) {
  for (const auto& [code, count] : from) into[code] += count;
}

}  // namespace

std::string Summary(const std::map<int, std::uint64_t>& heldBack) {
  std::uint64_t total = 0;
  for (const auto& [code, count] : heldBack) total += count;
  std::string text = fmt::format("и ещё {} {}…", total, Errors(total));
  for (const auto& [code, count] : heldBack) text += fmt::format("\r\nКод {}: {}", code, count);
  return text;
}

// The thread is the last member, so everything it uses exists before it starts. The work guard
// keeps run from returning while there is nothing to send.
outbox::outbox(SendFunc send, MailRate rate)
    : send_(std::move(send)), bucket_(rate, Clock::now()), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

outbox::~outbox() {
  work_.reset();
  // Makes run return without waiting for open work, so mails still queued or under way are
  // dropped. The join has to follow before the members go.
  io_.stop();
  thread_.join();
}

void outbox::Post(interfaces::ErrorMail mail) {
  const std::lock_guard lock(mutex_);
  // The size is tested first, so a full queue costs no token.
  if (queue_.size() < kCapacity && bucket_.Take(Clock::now())) {
    queue_.push_back(std::move(mail));
  } else {
    ++heldBack_[mail.code];
    heldBackTotal_.fetch_add(1, std::memory_order_relaxed);
    lastRecipient_ = std::move(mail.recipient);
    lastSubject_ = std::move(mail.subject);
  }
  if (NeedsSender()) {
    // Counted under the lock, before the coroutine runs, so that another Post can't start one too
    // many.
    ++senders_;
    asio::co_spawn(io_, Sender(), asio::detached);
  }
}

interfaces::MailCounts outbox::Counts() const {
  return {.sent = sent_.load(std::memory_order_relaxed),
          .failed = failed_.load(std::memory_order_acquire),
          .heldBack = heldBackTotal_.load(std::memory_order_relaxed)};
}

// Call with the mutex held. A queued mail may start a second sender while the first waits for a
// token. Held-back counts start one only when none runs, as a running sender looks for them in its
// next TakeJob.
bool outbox::NeedsSender() const {
  if (senders_ >= kSenders) return false;
  if (!queue_.empty()) return true;
  return !heldBack_.empty() && !senderWaits_ && !lastFailed_ && senders_ == 0;
}

platform::Task<void> outbox::Sender() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool waited = false;
  for (;;) {
    Job job = TakeJob(waited);
    waited = false;
    if (job.kind == Job::Kind::kDone) co_return;
    if (job.kind == Job::Kind::kWait) {
      timer.expires_after(job.wait);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      waited = true;
      continue;
    }
    std::string text = std::move(job.mail.text);
    // A sum that goes alone has no text before it and so needs no blank line.
    if (!job.summed.empty()) text += (text.empty() ? "" : "\r\n\r\n") + Summary(job.summed);
    platform::Error error;
    try {
      error = co_await send_(job.mail.recipient, job.mail.subject, std::move(text));
    } catch (const std::exception& e) {
      // A sender that ended here would never be counted out, and mail would stop.
      error = platform::Error(e.what());
    }
    Finish(job, error);
  }
}

outbox::Job outbox::TakeJob(bool wasWaiting) {
  const std::lock_guard lock(mutex_);
  if (wasWaiting) senderWaits_ = false;
  Job job;
  // A queued mail took its token in Post, so it goes out without another and carries all counts
  // held back so far.
  if (!queue_.empty()) {
    job.kind = Job::Kind::kSend;
    job.mail = std::move(queue_.front());
    queue_.pop_front();
    job.summed = std::exchange(heldBack_, {});
    return job;
  }
  if (!heldBack_.empty() && !senderWaits_ && !lastFailed_) {
    const auto now = Clock::now();
    if (bucket_.Take(now)) {
      job.kind = Job::Kind::kSend;
      job.mail = {.recipient = lastRecipient_, .subject = lastSubject_, .text = {}, .code = 0};
      job.sumAlone = true;
      job.summed = std::exchange(heldBack_, {});
      return job;
    }
    job.kind = Job::Kind::kWait;
    job.wait = bucket_.UntilNext(now);
    senderWaits_ = true;
    return job;
  }
  // The place is given up under the same lock that found no work, so a Post right after it sees
  // the lower count and can start a new sender.
  --senders_;
  return job;
}

void outbox::Finish(const Job& job, const platform::Error& error) {
  if (!error) {
    sent_.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard lock(mutex_);
    lastFailed_ = false;
    return;
  }
  platform::log::Print(error.Text());
  {
    const std::lock_guard lock(mutex_);
    lastFailed_ = true;
    // Puts back what the mail would have told. A failed 500 that carried {405: 2} returns 405: 2
    // and adds 500: 1; a sum sent alone has no error of its own to add.
    Merge(heldBack_, job.summed);
    if (!job.sumAlone) ++heldBack_[job.mail.code];
    lastRecipient_ = job.mail.recipient;
    lastSubject_ = job.mail.subject;
  }
  // Counted last: whoever sees the count sees the failure logged and summed up.
  failed_.fetch_add(1, std::memory_order_release);
}

}  // namespace services::mailer
