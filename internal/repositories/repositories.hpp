#pragma once

#include <memory>

#include "internal/interfaces/repository.hpp"
#include "platform/sql/pool.hpp"

namespace repositories {

// The SQL repositories, each over the one shared pool.
std::unique_ptr<interfaces::IArticleRepository> NewArticleRepository(std::shared_ptr<platform::sql::Pool> db);
std::unique_ptr<interfaces::ITagRepository> NewTagRepository(std::shared_ptr<platform::sql::Pool> db);
std::unique_ptr<interfaces::IArticleTagRepository> NewArticleTagRepository(std::shared_ptr<platform::sql::Pool> db);

}  // namespace repositories
