#pragma once

#include <string_view>

#include "internal/interfaces/service_provider.hpp"
#include "internal/services/handler/site.hpp"
#include "platform/http/app.hpp"

namespace webapp {

// The site's domain name in the subject of the error mail.
using services::handler::kSiteDomain;

// The one error handler: the not-found page for a 404, the internal-error
// page for everything else. Everything else is also logged in one line and,
// when it has a text, queued as a mail with its code and text to the
// administrator. The answer's status is the error's own code for a client
// error (4xx), and 500 for any other.
platform::http::ErrorHandler initErrorHandler(const interfaces::IServiceProvider& sp);

}  // namespace webapp
