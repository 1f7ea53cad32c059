#pragma once

#include "platform/http/ctx.hpp"

namespace platform::http {

// Lets pages be read from any origin: every origin, the six common methods,
// no credentials, no maximum age. OPTIONS is answered here with 204.
PlainStage Cors();

}  // namespace platform::http
