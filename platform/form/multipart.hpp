#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/form/urlencoded.hpp"

namespace platform::form {

// The parameters after the media type ("; name=value" or name="quoted"),
// names in lower case; malformed parameters are an error.
Result<std::vector<Pair>> ParseParams(std::string_view params);

// The name and value of every text part (a form-data part without a file
// name) of a multipart/form-data body, in order. The boundary comes from the
// content type's parameter.
Result<std::vector<Pair>> ParseMultipart(std::string_view contentType, std::string_view body);

}  // namespace platform::form
