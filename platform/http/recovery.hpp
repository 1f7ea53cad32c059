#pragma once

#include "platform/http/ctx.hpp"

namespace platform::http {

// Turns an exception thrown by a later route into an error value, so one bad
// request reaches the error handler instead of ending the process.
Handler Recovery();

}  // namespace platform::http
