/*
 * Counts answered requests and renders those counts, with figures of the process, as a text page
 * for a scraper. Record only adds to atomics as answers finish; Write reads them when a page is
 * asked for and turns them into families and samples. The handler makes a fresh Exposition for
 * each request and passes it through the writers, which append to the same text. A writer calls
 * Family before the samples of that name, since the text is built strictly in call order.
 */
#include "platform/http/prometheus.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace platform::http {

namespace {

// A raw quote would end the label value early and a raw newline would end the sample line, so both
// are escaped, as is the backslash that does the escaping: a"b becomes a\"b.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::string FormatValue(double value) {
  // fmt would write inf and nan, while the exposition format spells them +Inf, -Inf and NaN.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  return fmt::format("{}", value);
}

double Seconds(std::chrono::steady_clock::duration took) { return std::chrono::duration<double>(took).count(); }

constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// 404 / 100 is 4, which gives index 3, "4xx". A status outside 100 to 599, such as 0 or 600, is
// counted as "5xx", so the index stays within the array.
std::size_t ClassIndex(int status) {
  const int hundreds = status / 100;
  return hundreds >= 1 && hundreds <= 5 ? static_cast<std::size_t>(hundreds - 1) : 4;
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  text_ += name;
  if (labels.size() > 0) {
    text_ += '{';
    bool first = true;
    for (const auto& [label, labelValue] : labels) {
      if (!first) text_ += ',';
      first = false;
      text_ += label;
      text_ += "=\"";
      AppendLabelValue(text_, labelValue);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += FormatValue(value);
  text_ += '\n';
}

RequestMetrics::RequestMetrics(const std::vector<std::string>& routes) {
  // A route listed twice gets one set of counters, since try_emplace leaves the first in place.
  for (const auto& route : routes) routes_.try_emplace(route, std::make_unique<PerRoute>());
}

void RequestMetrics::Record(const Answered& answered) {
  const auto found = routes_.find(answered.ctx.Route());
  PerRoute& route = found == routes_.end() ? unmatched_ : *found->second;
  route.byClass[ClassIndex(answered.ctx.Res().status)].fetch_add(1, std::memory_order_relaxed);
  const double seconds = Seconds(answered.took);
  // Finds the first bound that is not below the duration. 0.003 s passes 0.0005, 0.001 and 0.0025
  // and stops at index 3, bound 0.005; exactly 0.005 s lands there too. 12 s passes all 14 bounds
  // and lands in the extra last bucket.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // Kept as whole nanoseconds so that the sum is an integer add; Write divides by 1e9 to get
  // seconds.
  nanoseconds_.fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(answered.took).count()),
                         std::memory_order_relaxed);
}

void RequestMetrics::Write(Exposition& out) const {
  constexpr std::string_view kRequests = "velnorik_http_requests_total";
  out.Family(kRequests, "counter", "Answered HTTP requests by route pattern and status class.");
  const auto writeRoute = [&](std::string_view pattern, const PerRoute& route) {
    for (std::size_t i = 0; i < kClasses.size(); ++i) {
      out.Sample(kRequests, {{"route", pattern}, {"status", kClasses[i]}},
                 static_cast<double>(route.byClass[i].load(std::memory_order_relaxed)));
    }
  };
  for (const auto& [pattern, route] : routes_) writeRoute(pattern, *route);
  writeRoute("unmatched", unmatched_);

  constexpr std::string_view kDuration = "velnorik_http_request_duration_seconds";
  out.Family(kDuration, "histogram", "Time from a request's first byte until its answer was ready.");
  // Record counts a request in one bucket only, while the format wants each bucket to include the
  // smaller ones. Counts of 2, 0 and 3 are therefore written as 2, 2 and 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const std::string bound = i < kBuckets.size() ? FormatValue(kBuckets[i]) : "+Inf";
    out.Sample(std::string(kDuration) + "_bucket", {{"le", bound}}, static_cast<double>(cumulative));
  }
  out.Sample(std::string(kDuration) + "_sum", static_cast<double>(nanoseconds_.load(std::memory_order_relaxed)) / 1e9);
  // Uses the running total instead of a counter of its own, so it equals the +Inf bucket even if
  // Record runs during the write.
  out.Sample(std::string(kDuration) + "_count", static_cast<double>(cumulative));
}

void WriteProcessMetrics(Exposition& out) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are summed apart: 1 s + 700000 us and 2 s + 600000 us give 3 + 1.3 =
  // 4.3.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  out.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
  out.Sample("process_cpu_seconds_total", cpu);

  // statm: total pages, then resident pages.
  std::ifstream statm("/proc/self/statm");
  // If the file cannot be read, both stay 0 and the gauges report 0.
  double totalPages = 0;
  double residentPages = 0;
  statm >> totalPages >> residentPages;
  const auto pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  out.Family("process_resident_memory_bytes", "gauge", "Resident memory, in bytes.");
  out.Sample("process_resident_memory_bytes", residentPages * pageSize);
  out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory, in bytes.");
  out.Sample("process_virtual_memory_bytes", totalPages * pageSize);

  // With an error code, a directory that cannot be read gives 0 instead of an exception, and a
  // failure midway ends the loop with the count so far.
  std::error_code error;
  double descriptors = 0;
  for (auto entry = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++descriptors;
  }
  out.Family("process_open_fds", "gauge", "Open file descriptors.");
  out.Sample("process_open_fds", descriptors);
}

Handler PrometheusMetrics(std::vector<std::function<void(Exposition&)>> writers) {
  return [writers = std::move(writers)](Ctx& ctx) -> Task<Error> {
    Exposition out;
    for (const auto& write : writers) write(out);
    ctx.SetHeader("Cache-Control", "no-store");
    ctx.Send("text/plain; version=0.0.4; charset=utf-8", out.Text());
    co_return Error();
  };
}

}  // namespace platform::http
