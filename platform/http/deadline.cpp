#include "platform/http/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace platform::http {

struct Deadline::State {
  explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}

  boost::asio::ip::tcp::socket* socket;  // null once the owner is gone
  boost::asio::steady_timer timer;
  Clock::time_point at = Clock::time_point::max();
  bool waiting = false;
  bool passed = false;
};

Deadline::Deadline(boost::asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

// Cancelling the timer of a live io_context does not fail.
Deadline::~Deadline() {  // NOLINT(bugprone-exception-escape)
  state_->socket = nullptr;
  state_->timer.cancel();
}

void Deadline::Arm(Clock::duration within) {
  State& state = *state_;
  state.at = Clock::now() + within;
  state.passed = false;
  if (state.waiting && state.timer.expiry() <= state.at) return;
  Wait(state_);
}

void Deadline::Disarm() { state_->at = Clock::time_point::max(); }

bool Deadline::Passed() const { return state_->passed; }

void Deadline::Wait(const std::shared_ptr<State>& state) {
  state->waiting = true;
  state->timer.expires_at(state->at);  // cancels the wait it replaces
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec) return;  // replaced by a newer wait, or the owner is gone
    state->waiting = false;
    if (state->socket == nullptr || state->at == Clock::time_point::max()) return;
    if (Clock::now() < state->at) {
      Wait(state);
      return;
    }
    state->passed = true;
    state->at = Clock::time_point::max();
    boost::system::error_code ignored;
    state->socket->cancel(ignored);
  });
}

}  // namespace platform::http
