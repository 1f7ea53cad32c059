#pragma once

#include <memory>

#include "internal/interfaces/service_provider.hpp"
#include "platform/error/error.hpp"

namespace service_provider {

// The container of the shared services. It owns them; they are all built
// during start-up and live until the process ends. Only read after start-up,
// so the getters take no lock.
class ServiceProvider final : public interfaces::IServiceProvider {
 public:
  ServiceProvider(std::unique_ptr<interfaces::IEnv> env, std::shared_ptr<platform::sql::Pool> pool,
                  std::unique_ptr<interfaces::ICache> cache, std::unique_ptr<interfaces::IMailer> mailer,
                  std::unique_ptr<interfaces::IArticleRepository> articleRepository,
                  std::unique_ptr<interfaces::ITagRepository> tagRepository,
                  std::unique_ptr<interfaces::IArticleTagRepository> articleTagRepository,
                  std::unique_ptr<interfaces::ITransactions> transactions,
                  std::unique_ptr<interfaces::ICacheGenerationRepository> cacheGenerationRepository,
                  std::unique_ptr<interfaces::ISearch> search, std::unique_ptr<interfaces::ICacheSync> cacheSync);

  interfaces::IEnv& GetEnvService() const override { return *env; }
  interfaces::ICache& GetCacheService() const override { return *cache; }
  interfaces::ICacheSync& GetCacheSyncService() const override { return *cacheSync; }
  interfaces::IMailer& GetMailerService() const override { return *mailer; }
  interfaces::IArticleRepository& GetArticleRepository() const override { return *articleRepository; }
  interfaces::ITagRepository& GetTagRepository() const override { return *tagRepository; }
  interfaces::IArticleTagRepository& GetArticleTagRepository() const override { return *articleTagRepository; }
  interfaces::ITransactions& GetTransactions() const override { return *transactions; }
  interfaces::ISearch& GetSearchService() const override { return *search; }
  platform::sql::Pool& GetPool() const override { return *pool; }

 private:
  std::unique_ptr<interfaces::IEnv> env;
  std::shared_ptr<platform::sql::Pool> pool;
  std::unique_ptr<interfaces::ICache> cache;
  std::unique_ptr<interfaces::IMailer> mailer;
  std::unique_ptr<interfaces::IArticleRepository> articleRepository;
  std::unique_ptr<interfaces::ITagRepository> tagRepository;
  std::unique_ptr<interfaces::IArticleTagRepository> articleTagRepository;
  std::unique_ptr<interfaces::ITransactions> transactions;
  std::unique_ptr<interfaces::ICacheGenerationRepository> cacheGenerationRepository;
  // Its rebuilds read the repositories and listen to the cache's flushes.
  std::unique_ptr<interfaces::ISearch> search;
  // Last, so that its watcher stops (and flushes no more) before the search
  // index, the cache and the repository go.
  std::unique_ptr<interfaces::ICacheSync> cacheSync;
};

// Builds the container in order: the configuration (command line and file),
// the database pool, the three repositories and the transactions over that
// one pool, the page cache, its watcher of the database's cache generation,
// the mail sender and the search index of the published articles. The first
// failing step's error comes back unchanged.
platform::Result<std::unique_ptr<ServiceProvider>> Init(int argc, const char* const* argv);

}  // namespace service_provider
