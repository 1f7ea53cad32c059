#pragma once

#include "internal/interfaces/cache.hpp"
#include "internal/interfaces/env.hpp"
#include "internal/interfaces/mailer.hpp"
#include "internal/interfaces/repository.hpp"
#include "internal/interfaces/search.hpp"
#include "platform/sql/pool.hpp"

namespace interfaces {

// The one way to the shared services; written only during start-up.
class IServiceProvider {
 public:
  virtual ~IServiceProvider() = default;
  virtual IEnv& GetEnvService() const = 0;
  virtual ICache& GetCacheService() const = 0;
  virtual ICacheSync& GetCacheSyncService() const = 0;
  virtual IMailer& GetMailerService() const = 0;
  virtual IArticleRepository& GetArticleRepository() const = 0;
  virtual ITagRepository& GetTagRepository() const = 0;
  virtual IArticleTagRepository& GetArticleTagRepository() const = 0;
  virtual ITransactions& GetTransactions() const = 0;
  virtual ISearch& GetSearchService() const = 0;
  // The database pool the repositories share, for health checks and figures.
  virtual platform::sql::Pool& GetPool() const = 0;
};

}  // namespace interfaces
