#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// An error value: empty means success. It carries a text, an optional HTTP
// code (set only on errors of the HTTP layer) and an identity, so that a
// distinguished error is recognised by Is(), not by its text. Copies share the
// identity of the error they were copied from.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : state_(std::make_shared<const State>(State{std::move(text), 0})) {}

  // An error of the HTTP layer: not-found 404, method-not-allowed 405, ...
  static Error Http(int code, std::string text) {
    Error e;
    e.state_ = std::make_shared<const State>(State{std::move(text), code});
    return e;
  }

  explicit operator bool() const { return state_ != nullptr; }

  const std::string& Text() const {
    static const std::string empty;
    return state_ ? state_->text : empty;
  }
  // The HTTP code, or 0 for an error that is not of the HTTP layer.
  int Code() const { return state_ ? state_->code : 0; }
  bool IsHttp() const { return Code() != 0; }

  // True when both are the same distinguished error (or both are success).
  bool Is(const Error& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::string text;
    int code;
  };
  std::shared_ptr<const State> state_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform
