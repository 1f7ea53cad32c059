/*
 * Keeps failures in a list ordered by the latest failure and finds them through a map whose keys
 * view the strings inside the list's nodes. A failed login creates or moves its entry to the
 * front, so the back is the one to evict. Public methods take the mutex; the private helpers
 * expect it to be held.
 */
#include "platform/http/login_throttle.hpp"

#include <algorithm>

namespace platform::http {

bool LoginThrottle::Forgotten(const Entry& entry, Clock::time_point now) const {
  // Quiet time counts from the end of the wait when that lies after the last failure.
  return now >= std::max(entry.lastFailure, entry.waitUntil) + settings_.forgetAfter;
}

void LoginThrottle::Erase(Entries::iterator entry) {
  // The map goes first, since its key views the string that dies with the list node.
  byAddress_.erase(entry->address);
  entries_.erase(entry);
}

LoginThrottle::Clock::duration LoginThrottle::WaitLeft(std::string_view address, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const auto found = byAddress_.find(address);
  if (found == byAddress_.end() || now >= found->second->waitUntil) return Clock::duration::zero();
  return found->second->waitUntil - now;
}

LoginThrottle::Clock::duration LoginThrottle::Failed(std::string_view address, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto found = byAddress_.find(address);
  if (found != byAddress_.end() && Forgotten(*found->second, now)) {
    Erase(found->second);
    found = byAddress_.end();
  }
  if (found == byAddress_.end()) {
    if (byAddress_.size() >= settings_.maxAddresses) Erase(std::prev(entries_.end()));
    entries_.push_front(Entry{.address = std::string(address), .failures = 0, .lastFailure = now, .waitUntil = now});
    found = byAddress_.emplace(entries_.front().address, entries_.begin()).first;
  } else {
    // splice relinks the node without copying it, so the stored iterator and the key stay valid.
    entries_.splice(entries_.begin(), entries_, found->second);
  }

  Entry& entry = *found->second;
  ++entry.failures;
  entry.lastFailure = now;
  // With the default settings the fifth failure gives 0 and a 10 s wait, the sixth 20 s, and the
  // eleventh 640 s, cut to 600 s.
  const int overLimit = entry.failures - settings_.freeFailures;
  if (overLimit < 0) return Clock::duration::zero();
  // Doubling stops at the longest wait, long before the shift could overflow.
  Clock::duration wait = settings_.firstWait;
  for (int i = 0; i < overLimit && wait < settings_.longestWait; ++i) wait *= 2;
  wait = std::min<Clock::duration>(wait, settings_.longestWait);
  entry.waitUntil = now + wait;
  return wait;
}

void LoginThrottle::Succeeded(std::string_view address) {
  const std::lock_guard lock(mutex_);
  if (const auto found = byAddress_.find(address); found != byAddress_.end()) Erase(found->second);
}

std::size_t LoginThrottle::Addresses() const {
  const std::lock_guard lock(mutex_);
  return byAddress_.size();
}

}  // namespace platform::http
