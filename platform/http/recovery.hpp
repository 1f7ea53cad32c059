#pragma once

#include <string>

#include "platform/http/ctx.hpp"

namespace platform::http {

// Turns an exception thrown by a later route into an error value, so one bad
// request reaches the error handler instead of ending the process.
Handler Recovery();

// The text of the exception being handled, called from inside a catch: the
// what() of a std::exception, a thrown string as it is, "unknown exception"
// for anything else.
std::string CaughtText();

}  // namespace platform::http
