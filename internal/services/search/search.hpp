#pragma once

#include <memory>

#include "internal/interfaces/cache.hpp"
#include "internal/interfaces/repository.hpp"
#include "internal/interfaces/search.hpp"
#include "platform/error/error.hpp"

namespace services::search {

// Builds the index of the published articles now and has it rebuilt on a
// thread of its own after every flush of cache; the repositories and the
// cache must outlive the search. A failed first build is the error; a failed
// rebuild is logged and the index before it stays in use.
platform::Result<std::unique_ptr<interfaces::ISearch>> Init(interfaces::IArticleRepository& articles,
                                                            interfaces::ITagRepository& tags,
                                                            interfaces::ICache& cache);

}  // namespace services::search
