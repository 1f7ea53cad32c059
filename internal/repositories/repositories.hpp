#pragma once

#include <memory>

#include "internal/interfaces/repository.hpp"
#include "platform/sql/pool.hpp"

namespace repositories {

// The SQL repositories, each over the one shared pool or over one transaction.
std::unique_ptr<interfaces::IArticleRepository> NewArticleRepository(std::shared_ptr<platform::sql::Executor> db);
std::unique_ptr<interfaces::ITagRepository> NewTagRepository(std::shared_ptr<platform::sql::Executor> db);
std::unique_ptr<interfaces::IArticleTagRepository> NewArticleTagRepository(std::shared_ptr<platform::sql::Executor> db);
std::unique_ptr<interfaces::ICacheGenerationRepository> NewCacheGenerationRepository(
    std::shared_ptr<platform::sql::Executor> db);

// Transactions on the pool, each with the repositories over it.
std::unique_ptr<interfaces::ITransactions> NewTransactions(std::shared_ptr<platform::sql::Pool> db);

}  // namespace repositories
