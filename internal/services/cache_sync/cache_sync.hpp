#pragma once

#include <chrono>
#include <memory>

#include "internal/interfaces/cache.hpp"
#include "internal/interfaces/env.hpp"
#include "internal/interfaces/repository.hpp"
#include "platform/error/error.hpp"

namespace services::cache_sync {

// The interval of CACHE_SYNC_INTERVAL_MS: empty is one second, otherwise a
// whole number of milliseconds from 10 to 3 600 000.
platform::Result<std::chrono::milliseconds> ParseInterval(const std::string& text);

// Watches the database's cache generation: a thread of its own reads it every
// interval and empties cache when it changed since the last read, however
// many reads failed in between. Without the generation table it says so in
// one log line and leaves cache to this instance's own saves. generations and
// cache must outlive the result.
platform::Result<std::unique_ptr<interfaces::ICacheSync>> Init(const interfaces::IEnv& env,
                                                               interfaces::ICacheGenerationRepository& generations,
                                                               interfaces::ICache& cache);

}  // namespace services::cache_sync
