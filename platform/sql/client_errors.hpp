#pragma once

namespace platform::sql {

// Whether an error number is the client library's own rather than the
// server's: Connector/C's CR_* (2000-2999) and CER_* (5000-5999). After one
// the connection is in an unknown state, so it is closed, never reused.
bool IsClientError(unsigned code);

}  // namespace platform::sql
