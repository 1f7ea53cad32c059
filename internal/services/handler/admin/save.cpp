// The one transaction of every administrative change.

#include "internal/services/handler/admin/save.hpp"

#include <utility>

namespace services::handler::admin {

platform::Task<platform::Error> Save(const interfaces::IServiceProvider& sp, const platform::Context& ctx,
                                     interfaces::ITransactions::Work work) {
  bool committing = false;
  platform::Error saved = co_await sp.GetTransactions().Run(
      ctx, [&](interfaces::IRepositories& repositories) -> platform::Task<platform::Error> {
        platform::Error failed = co_await work(repositories);
        if (!failed) failed = co_await sp.GetCacheSyncService().Announce(ctx, repositories);
        committing = !failed;
        co_return failed;
      });
  // Committed or not: the watcher leaves the announced generation to it.
  if (committing) sp.GetCacheService().FlushAll();
  co_return saved;
}

}  // namespace services::handler::admin
