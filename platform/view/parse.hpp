#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/view/template.hpp"

namespace platform::view::detail {

// Parses the source of one file. The first template is the file's own, named
// file; those its {{define}} and {{block}} actions declare follow. Functions
// are resolved against the builtins and functionNames (by index); a name found
// in neither is an error, as is any syntax error, with the file and line.
Result<std::vector<Template>> Parse(std::string_view file, std::string_view source,
                                    std::span<const std::string> functionNames);

}  // namespace platform::view::detail
