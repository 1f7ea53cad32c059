#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error/error.hpp"
#include "platform/http/app.hpp"

namespace platform::http {

// The request line in the combined format that nginx writes, and the
// duration in milliseconds after it:
//   client - user [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 512 "referer" "agent" 1.234
// Quotes, backslashes, control bytes and bytes above 126 in the quoted
// fields are written as \xHH; an empty field is "-".
std::string FormatAccessLine(const Answered& answered, std::time_t when);

// One line per answered request, written by a thread of its own so that a
// slow disk never holds up a network thread. Lines wait in a bounded buffer;
// those that find it full are dropped, counted, and the count is logged.
class AccessLog {
 public:
  // target is "stdout", "stderr" or the path of a file to append to.
  static Result<std::unique_ptr<AccessLog>> Open(std::string target);
  ~AccessLog();  // writes what is waiting
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void Record(const Answered& answered);
  // Has a file opened anew (after logrotate moved it) before the next write.
  // Safe from any thread.
  void Reopen();
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  AccessLog(std::string path, int fd);
  void WriteLoop(const std::stop_token& stop);
  void ReopenFile();

  static constexpr std::size_t kBufferBytes = 4 * 1024 * 1024;

  const std::string path_;  // empty for a standard stream
  int fd_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::string pending_;  // whole lines waiting to be written
  bool reopen_ = false;
  std::atomic<std::uint64_t> dropped_ = 0;
  std::jthread writer_;  // last: stops and joins before the members above go
};

}  // namespace platform::http
