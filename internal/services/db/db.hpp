#pragma once

#include <memory>

#include "internal/interfaces/env.hpp"
#include "platform/error/error.hpp"
#include "platform/sql/pool.hpp"

namespace services::db {

// Opens the one connection pool from the configured settings and checks that
// the server answers. On failure the error is the client's, unchanged, or
// one naming a DB_PORT or DB_TIMEOUT that is no valid value.
platform::Result<std::shared_ptr<platform::sql::Pool>> Init(const interfaces::IEnv& env);

}  // namespace services::db
