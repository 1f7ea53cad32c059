#pragma once

#include "platform/http/ctx.hpp"

namespace platform::http {

// Refuses with 403 a state-changing request (POST, PUT, DELETE, PATCH) sent
// from another site, judged by "Sec-Fetch-Site" or, without it, by "Origin"
// against "Host". Requests carrying neither header pass. Mounted in front of
// the administration routes, so that a page elsewhere cannot make the
// administrator's browser change content with the credentials it holds.
Handler SameOriginGuard();

}  // namespace platform::http
