#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/app.hpp"

namespace platform::http {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds a page in the Prometheus text exposition format.
class Exposition {
 public:
  // Starts a metric family: its HELP and TYPE lines.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Answered requests by route pattern and status class, and a histogram of
// their durations. Recording takes no lock: the table of routes is fixed when
// it is built and every count is an atomic.
class RequestMetrics {
 public:
  // routes: every pattern Ctx::Route() may name; others count as "unmatched".
  explicit RequestMetrics(const std::vector<std::string>& routes);
  void Record(const Answered& answered);
  void Write(Exposition& out) const;

  // Upper bounds of the duration buckets, in seconds.
  static constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};

 private:
  struct PerRoute {
    std::array<std::atomic<std::uint64_t>, 5> byClass{};  // 1xx to 5xx
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::unique_ptr<PerRoute>, TextHash, std::equal_to<>> routes_;
  PerRoute unmatched_;
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets_{};  // the last is +Inf
  std::atomic<std::uint64_t> nanoseconds_ = 0;
};

// The CPU time, resident memory and open descriptors of this process, in
// the names Prometheus clients give them.
void WriteProcessMetrics(Exposition& out);

// Answers GET /metrics with the exposition that writers build, in order.
Handler PrometheusMetrics(std::vector<std::function<void(Exposition&)>> writers);

}  // namespace platform::http
