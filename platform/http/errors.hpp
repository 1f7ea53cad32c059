#pragma once

#include "platform/error/error.hpp"

namespace platform::http {

// The framework's not-found error; the error handler shows the not-found page for it.
inline Error NotFound() { return Error::Http(404, "Not Found"); }
inline Error MethodNotAllowed() { return Error::Http(405, "Method Not Allowed"); }

}  // namespace platform::http
