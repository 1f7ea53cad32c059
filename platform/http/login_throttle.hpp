#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::http {

// Failed logins per client address. After a few failures an address waits
// before its next login is looked at, twice as long after each further
// failure; a login that succeeds forgets the address. The table holds a bounded
// number of addresses and lets go of the one whose last failure is oldest.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    int freeFailures = 5;  // failures before the first wait
    std::chrono::seconds firstWait{10};
    std::chrono::seconds longestWait{600};
    std::chrono::seconds forgetAfter{3600};  // quiet time after which an address starts afresh
    std::size_t maxAddresses = 10000;
  };

  LoginThrottle() : LoginThrottle(Settings{}) {}
  explicit LoginThrottle(Settings settings) : settings_(settings) {}

  // How long the address must still wait; zero when its login may be looked at.
  Clock::duration WaitLeft(std::string_view address, Clock::time_point now);
  // Counts a failed login; returns the wait it starts (zero for none).
  Clock::duration Failed(std::string_view address, Clock::time_point now);
  void Succeeded(std::string_view address);

  std::size_t Addresses() const;

 private:
  struct Entry {
    std::string address;
    int failures = 0;
    Clock::time_point lastFailure;
    Clock::time_point waitUntil;
  };
  using Entries = std::list<Entry>;  // the most recent failure first

  bool Forgotten(const Entry& entry, Clock::time_point now) const;
  void Erase(Entries::iterator entry);

  const Settings settings_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::unordered_map<std::string_view, Entries::iterator> byAddress_;  // keys view the entries' addresses
};

}  // namespace platform::http
