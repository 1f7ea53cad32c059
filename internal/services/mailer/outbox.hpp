#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/interfaces/mailer.hpp"
#include "internal/services/mailer/rate.hpp"

namespace services::mailer {

// Sends one mail (recipient, subject, text) and returns its failure.
using SendFunc = std::function<platform::Task<platform::Error>(std::string, std::string, std::string)>;

// The queue of error mails, so that no visitor waits for one and no flood of
// errors becomes a flood of mails: a bounded queue, sent by at most kSenders
// connections at once on a thread of its own, and a rate limit. A mail over
// the limit or past a full queue is only counted, by code; the next mail that
// goes out sums them up, and when no new mail comes the sum goes out alone as
// soon as the limit allows. A failed mail is logged and its errors are summed
// up in the next one.
class outbox {
 public:
  static constexpr std::size_t kSenders = 2;
  static constexpr std::size_t kCapacity = 100;

  outbox(SendFunc send, MailRate rate);
  ~outbox();
  outbox(const outbox&) = delete;
  outbox& operator=(const outbox&) = delete;

  void Post(interfaces::ErrorMail mail);
  interfaces::MailCounts Counts() const;

 private:
  using HeldBack = std::map<int, std::uint64_t>;
  struct Job {
    enum class Kind { kSend, kWait, kDone } kind = Kind::kDone;
    interfaces::ErrorMail mail;
    bool sumAlone = false;  // a mail of held-back errors only
    HeldBack summed;
    TokenBucket::Clock::duration wait{};
  };

  platform::Task<void> Sender();
  Job TakeJob(bool wasWaiting);
  void Finish(const Job& job, const platform::Error& error);
  bool NeedsSender() const;

  const SendFunc send_;

  mutable std::mutex mutex_;
  TokenBucket bucket_;
  std::deque<interfaces::ErrorMail> queue_;
  HeldBack heldBack_;
  std::string lastRecipient_;
  std::string lastSubject_;
  std::size_t senders_ = 0;
  bool senderWaits_ = false;  // one sender waits for a token to send the sum alone
  bool lastFailed_ = false;   // after a failure the sum waits for the next mail

  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> heldBackTotal_{0};

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The end of a mail that sums up held-back errors: "и ещё N ошибок…" and one
// line per code with its count, lowest code first.
std::string Summary(const std::map<int, std::uint64_t>& heldBack);

}  // namespace services::mailer
