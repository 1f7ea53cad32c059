#pragma once

#include <string>
#include <string_view>

namespace platform::form {

// text between double quotes with Go's %q escapes: \" \\ \n \t ..., \xNN for
// control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for other
// characters that do not print.
std::string Quote(std::string_view text);

}  // namespace platform::form
