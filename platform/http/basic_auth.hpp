#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/ctx.hpp"

namespace platform::http {

struct Credentials {
  std::string user;
  std::string password;
};

// The user and password of an "Authorization: Basic" value, if it is one.
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

// Lets a request pass only with HTTP basic credentials of the one user;
// anything else is answered with 401 and a challenge for the realm "Restricted".
// Every refused login is logged with the client's address ("login refused
// from ADDRESS user=\"NAME\""). After five failures an address waits 10 s,
// twice as long after each further failure up to 10 min, and meanwhile every
// request of it gets 429 with "Retry-After"; other addresses are unaffected.
// The refusal lines go to writeLog, the log unless told otherwise.
using LogWriter = std::function<void(std::string_view line)>;
Handler BasicAuth(std::string user, std::string password, LogWriter writeLog = {});

}  // namespace platform::http
