#pragma once

#include "platform/error/error.hpp"

namespace platform::sql {

// Returned by a single-row read that finds no row; compare with Is().
extern const Error ErrNoRows;

// A call whose context was cancelled before its statement was sent.
extern const Error ErrCanceled;

// A statement, commit or rollback on a transaction that already ended, or
// whose connection broke.
extern const Error ErrTxDone;

}  // namespace platform::sql
