#include "platform/systemd/notify.hpp"

#include <cstdint>
#include <string>

#include <systemd/sd-daemon.h>

namespace platform::systemd {

void Notify(std::string_view state) {
  // A lost notification is the service manager's to time out on; there is
  // nothing better to do with the error here.
  static_cast<void>(sd_notify(0, std::string(state).c_str()));
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

}  // namespace platform::systemd
