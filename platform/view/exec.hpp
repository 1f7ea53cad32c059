#pragma once

#include <span>
#include <string>

#include "platform/error/error.hpp"
#include "platform/view/function.hpp"
#include "platform/view/template.hpp"

namespace platform::view::detail {

// Runs t with data, appending to out. embedded is the view that embed writes
// (nullptr: embed fails). functions are indexed as the parser resolved them.
// On error out holds a partial page, which the caller discards.
Error Execute(const Template& t, const Value& data, const Template* embedded, std::span<const Function> functions,
              std::string& out);

}  // namespace platform::view::detail
