#pragma once

#include <functional>
#include <span>

#include "platform/error/error.hpp"
#include "platform/view/value.hpp"

namespace platform::view {

// A template function: its arguments in call order (a piped value last).
// An error stops the render and names the function and the place of the call.
using Function = std::function<Result<Value>(std::span<const Value>)>;

}  // namespace platform::view
