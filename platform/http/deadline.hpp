#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace platform::http {

// A moment after which every pending operation on one socket is cancelled,
// so that a read or write in progress ends with operation_aborted. Moving it
// is cheap: at most one timer wait is pending, it re-waits while the moment
// lies ahead, and it is replaced only when the moment moves closer. Used on
// the socket's own thread only.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(boost::asio::ip::tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // From now, within this long; forgets a deadline that has passed.
  void Arm(Clock::duration within);
  // No deadline until the next Arm.
  void Disarm();
  // True when the armed deadline passed and cancelled the socket.
  bool Passed() const;

 private:
  // Shared with the pending timer wait, which may complete after the
  // deadline's owner is gone.
  struct State;
  static void Wait(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace platform::http
