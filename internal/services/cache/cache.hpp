#pragma once

#include <memory>

#include "internal/interfaces/cache.hpp"

namespace services::cache {

// A page cache over a new, empty map.
std::unique_ptr<interfaces::ICache> Init();

}  // namespace services::cache
