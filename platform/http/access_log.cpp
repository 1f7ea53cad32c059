/*
 * Writes one line per answered request without making the request wait for the disk. Record
 * formats a line and appends it to a bounded buffer under the mutex; a background thread swaps
 * that buffer out and writes it with the lock released. Reopen merely sets a flag, and the same
 * thread later switches files. After construction the descriptor is used by that thread alone
 * until the destructor has joined it, so it needs no lock.
 */
#include "platform/http/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/http/basic_auth.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Escaping quotes, backslashes and bytes outside printable ASCII keeps a client's value from
// ending its quoted field or starting a new line: a quote becomes \x22. An empty value is written
// as a dash.
void AppendEscaped(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out += c;
    }
  }
}

// "[10/Oct/2000:13:55:36 +0200]" in local time.
void AppendTime(std::string& out, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // tm_gmtoff is in seconds. The sign is split off before dividing: -12600 gives -210 minutes,
  // then 210, and prints as -0330.
  const long offset = local.tm_gmtoff / 60;
  const long offsetAbs = offset < 0 ? -offset : offset;
  out += fmt::format("[{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}]", local.tm_mday, kMonths[local.tm_mon],
                     local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                     offsetAbs / 60, offsetAbs % 60);
}

// Returns a negative descriptor on failure, with errno left for the caller's message.
int OpenForAppend(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk loses log lines, never requests
    }
    // write may take just part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string FormatAccessLine(const Answered& answered, std::time_t when) {
  const Ctx& ctx = answered.ctx;
  const Request& request = ctx.Req();
  std::string line;
  line.reserve(256);
  line += answered.client.empty() ? "-" : answered.client;
  line += " - ";
  // Only the user name goes into the line, never the password.
  const auto credentials = ParseBasicAuthorization(ctx.Header("Authorization"));
  AppendEscaped(line, credentials ? std::string_view(credentials->user) : std::string_view());
  line += ' ';
  AppendTime(line, when);
  line += " \"";
  if (request.method.empty()) {
    line += '-';  // nothing readable arrived
  } else {
    AppendEscaped(line, request.method);
    line += ' ';
    AppendEscaped(line, request.target);
    line += request.version == 10 ? " HTTP/1.0" : " HTTP/1.1";
  }
  const double milliseconds = std::chrono::duration<double, std::milli>(answered.took).count();
  line += fmt::format("\" {} {} \"", ctx.Res().status, answered.bodyBytes);
  AppendEscaped(line, ctx.Header("Referer"));
  line += "\" \"";
  AppendEscaped(line, ctx.Header("User-Agent"));
  line += fmt::format("\" {:.3f}\n", milliseconds);
  return line;
}

Result<std::unique_ptr<AccessLog>> AccessLog::Open(std::string target) {
  // An empty path marks a standard stream, which is neither reopened nor closed by this class.
  if (target == "stdout") return std::unique_ptr<AccessLog>(new AccessLog("", STDOUT_FILENO));
  if (target == "stderr") return std::unique_ptr<AccessLog>(new AccessLog("", STDERR_FILENO));
  const int fd = OpenForAppend(target);
  if (fd < 0) return Fail(Error(fmt::format("ACCESS_LOG: open {}: {}", target, std::strerror(errno))));
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(target), fd));
}

// The thread enters WriteLoop as soon as writer_ is constructed, so the members it uses must be
// declared ahead of writer_.
AccessLog::AccessLog(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), writer_([this](const std::stop_token& stop) { WriteLoop(stop); }) {}

// The join has to come before the close, since the thread still writes out pending lines after the
// stop request.
AccessLog::~AccessLog() {
  writer_.request_stop();
  writer_.join();
  if (!path_.empty()) ::close(fd_);
}

void AccessLog::Record(const Answered& answered) {
  // Formatted before taking the lock, to keep the locked section short.
  const std::string line = FormatAccessLine(answered, std::time(nullptr));
  bool wasEmpty = false;
  {
    const std::lock_guard lock(mutex_);
    // A line that does not fit is dropped whole and counted, so the buffer stays within
    // kBufferBytes and the caller never blocks on a slow disk.
    if (pending_.size() + line.size() > kBufferBytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    wasEmpty = pending_.empty();
    pending_ += line;
  }
  // If the buffer already held lines, the writer has been notified or will see them before it
  // waits again.
  if (wasEmpty) wake_.notify_one();
}

void AccessLog::Reopen() {
  {
    const std::lock_guard lock(mutex_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void AccessLog::ReopenFile() {
  if (path_.empty()) return;
  // The new file is opened before the old one is closed, so a failure leaves fd_ usable.
  const int fd = OpenForAppend(path_);
  if (fd < 0) {
    platform::log::Print(
        fmt::format("access log: reopen {}: {}; still writing to the old file", path_, std::strerror(errno)));
    return;
  }
  ::close(std::exchange(fd_, fd));
}

void AccessLog::WriteLoop(const std::stop_token& stop) {
  std::string writing;
  std::uint64_t reportedDrops = 0;
  for (;;) {
    bool reopen = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [&] { return !pending_.empty() || reopen_; });
      // A stop request ends the loop only once the buffer is empty and no reopen is due; otherwise
      // one more round runs first.
      if (pending_.empty() && !reopen_ && stop.stop_requested()) return;
      // Swapping takes all pending lines at once and hands the emptied string back, so both
      // buffers keep their capacity.
      writing.swap(pending_);
      reopen = std::exchange(reopen_, false);
    }
    // Done before writing, so the lines taken in this round go to the new file.
    if (reopen) ReopenFile();
    WriteAll(fd_, writing);
    writing.clear();
    // Drops are reported as the difference since the last report: 3 reported earlier and 10 now
    // gives 7 lines, 10 in all.
    if (const std::uint64_t drops = Dropped(); drops != reportedDrops) {
      platform::log::Print(
          fmt::format("access log: {} lines dropped under overload ({} in all)", drops - reportedDrops, drops));
      reportedDrops = drops;
    }
  }
}

}  // namespace platform::http
