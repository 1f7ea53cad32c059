#pragma once

#include "platform/error/error.hpp"

namespace platform::sql {

// Returned by a single-row read that finds no row; compare with Is().
extern const Error ErrNoRows;

// A call whose context was cancelled before its statement was sent.
extern const Error ErrCanceled;

}  // namespace platform::sql
