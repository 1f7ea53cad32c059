#pragma once

#include <functional>

#include "platform/http/app.hpp"

namespace platform::http {

// Answers 200 "ok" for as long as the process serves.
Handler Liveness();

// Answers 200 "ready" when ping succeeds within a second, 503 when it fails
// or takes longer, and 503 from the moment app began shutting down. A ping
// that hangs keeps running; while kMaxHungPings hang, no new one starts and
// the answer is 503 at once, so polling a frozen database ties up little.
inline constexpr int kMaxHungPings = 2;
Handler Readiness(const App& app, std::function<Task<Error>()> ping);

}  // namespace platform::http
