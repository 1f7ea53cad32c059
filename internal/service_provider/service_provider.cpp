/*
 * Assembles the shared services at start-up and moves them into one container. Init builds them so
 * that each comes after those it is given, and returns at the first error. Until the last
 * statement the parts are locals, so an early return destroys whatever has been built, newest
 * first.
 */
#include "internal/service_provider/service_provider.hpp"

#include <utility>

#include "internal/repositories/repositories.hpp"
#include "internal/services/cache/cache.hpp"
#include "internal/services/cache_sync/cache_sync.hpp"
#include "internal/services/db/db.hpp"
#include "internal/services/env/env.hpp"
#include "internal/services/mailer/mailer.hpp"
#include "internal/services/search/search.hpp"

namespace service_provider {

// Inside the parentheses each name means the parameter, not the member. The members are
// initialised in the order the class declares them, whatever the order of this list, and destroyed
// in the reverse.
ServiceProvider::ServiceProvider(std::unique_ptr<interfaces::IEnv> env, std::shared_ptr<platform::sql::Pool> pool,
                                 std::unique_ptr<interfaces::ICache> cache, std::unique_ptr<interfaces::IMailer> mailer,
                                 std::unique_ptr<interfaces::IArticleRepository> articleRepository,
                                 std::unique_ptr<interfaces::ITagRepository> tagRepository,
                                 std::unique_ptr<interfaces::IArticleTagRepository> articleTagRepository,
                                 std::unique_ptr<interfaces::ITransactions> transactions,
                                 std::unique_ptr<interfaces::ICacheGenerationRepository> cacheGenerationRepository,
                                 std::unique_ptr<interfaces::ISearch> search,
                                 std::unique_ptr<interfaces::ICacheSync> cacheSync)
    : env(std::move(env)),
      pool(std::move(pool)),
      cache(std::move(cache)),
      mailer(std::move(mailer)),
      articleRepository(std::move(articleRepository)),
      tagRepository(std::move(tagRepository)),
      articleTagRepository(std::move(articleTagRepository)),
      transactions(std::move(transactions)),
      cacheGenerationRepository(std::move(cacheGenerationRepository)),
      search(std::move(search)),
      cacheSync(std::move(cacheSync)) {}

platform::Result<std::unique_ptr<ServiceProvider>> Init(int argc, const char* const* argv) {
  auto env = services::env::Init(argc, argv);
  if (!env) return platform::Fail(env.error());

  // Checked before the pool is built, so a cache size that BudgetBytes refuses ends the start-up
  // before the database step.
  auto cacheBytes = services::cache::BudgetBytes((*env)->GetCacheMaxMB());
  if (!cacheBytes) return platform::Fail(cacheBytes.error());

  auto pool = services::db::Init(**env);
  if (!pool) return platform::Fail(pool.error());

  // Each of these gets its own shared pointer to the same pool, so moving *pool into the container
  // below takes nothing from them.
  auto articleRepository = repositories::NewArticleRepository(*pool);
  auto tagRepository = repositories::NewTagRepository(*pool);
  auto articleTagRepository = repositories::NewArticleTagRepository(*pool);
  auto transactions = repositories::NewTransactions(*pool);
  auto cacheGenerationRepository = repositories::NewCacheGenerationRepository(*pool);

  auto cache = services::cache::Init(*cacheBytes);
  // Takes references to the objects, not to their owners. The moves at the end hand over only the
  // pointers and leave the objects in place, so such references stay valid in the container.
  auto cacheSync = services::cache_sync::Init(**env, *cacheGenerationRepository, *cache);
  if (!cacheSync) return platform::Fail(cacheSync.error());
  // If this step or the next fails, cacheSync is destroyed before the cache and the repository it
  // was given, because it was built after them.
  auto mailer = services::mailer::Init(**env);
  if (!mailer) return platform::Fail(mailer.error());
  // Needs both repositories and the cache, so it cannot move above them.
  auto search = services::search::Init(*articleRepository, *tagRepository, *cache);
  if (!search) return platform::Fail(search.error());

  // Nothing can be used through the locals after this call, as their pointers have been moved out;
  // further steps belong above it.
  return std::make_unique<ServiceProvider>(
      std::move(*env), std::move(*pool), std::move(cache), std::move(*mailer), std::move(articleRepository),
      std::move(tagRepository), std::move(articleTagRepository), std::move(transactions),
      std::move(cacheGenerationRepository), std::move(*search), std::move(*cacheSync));
}

}  // namespace service_provider
