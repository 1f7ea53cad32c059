#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace platform::systemd {

// Tells the service manager of a state change ("READY=1", "STOPPING=1",
// "WATCHDOG=1"). Does nothing when the process was not started with
// NOTIFY_SOCKET, as outside systemd.
void Notify(std::string_view state);

// How often the watchdog wants a sign of life: half its time-out, when the
// service manager set one for this process.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace platform::systemd
