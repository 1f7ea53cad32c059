#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/interfaces/cache.hpp"
#include "platform/error/error.hpp"
#include "platform/view/value.hpp"

namespace services::cache {

// The budget that the CACHE_MAX_MB setting gives, in bytes: a whole number of
// MiB from 1 to 1048576, 256 when empty.
platform::Result<std::size_t> BudgetBytes(std::string_view megabytes);

// A page cache over a new, empty map that holds at most maxBytes of entries
// (keys and view data as EstimateBytes counts them); past that the least
// recently used pages make room. A page larger than the whole budget is not
// kept.
std::unique_ptr<interfaces::ICache> Init(std::size_t maxBytes);

// The bytes that view data holds on the heap: its texts, lists, maps and
// records with their allocation overheads. Data it only borrows is not
// counted.
std::size_t EstimateBytes(const platform::view::Value& value);

}  // namespace services::cache
