#pragma once

#include "internal/interfaces/service_provider.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"

namespace services::handler::admin {

// Every change of the administration goes through here: work's statements
// and the raise of the cache generation (which empties the other instances'
// caches) run in one transaction, and this instance's page cache is emptied
// once a commit was sent, since from then on the database may hold what no
// cached page shows.
platform::Task<platform::Error> Save(const interfaces::IServiceProvider& sp, const platform::Context& ctx,
                                     interfaces::ITransactions::Work work);

}  // namespace services::handler::admin
