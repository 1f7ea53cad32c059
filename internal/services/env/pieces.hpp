#pragma once

// For the tests and the fuzz target: input that arrives in short reads.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace services::env {

// Hands out text in pieces of the sizes that nextSize picks (at least one
// byte each), the way a file or a pipe may deliver it.
class PiecesBuffer : public std::streambuf {
 public:
  PiecesBuffer(std::string_view text, std::function<std::size_t()> nextSize)
      : rest_(text), nextSize_(std::move(nextSize)) {}

 protected:
  int_type underflow() override {
    if (rest_.empty()) return traits_type::eof();
    piece_ = rest_.substr(0, std::clamp<std::size_t>(nextSize_(), 1, rest_.size()));
    rest_.remove_prefix(piece_.size());
    setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
    return traits_type::to_int_type(piece_.front());
  }

 private:
  std::string_view rest_;
  std::function<std::size_t()> nextSize_;
  std::string piece_;
};

}  // namespace services::env
