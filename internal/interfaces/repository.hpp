#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/models/article.hpp"
#include "internal/models/tag.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"

namespace interfaces {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Task;

class IArticleRepository {
 public:
  virtual ~IArticleRepository() = default;
  virtual Task<Result<std::int64_t>> Add(const Context& ctx, models::Article m) = 0;
  virtual Task<Error> Delete(const Context& ctx, std::int64_t id) = 0;
  virtual Task<Result<std::vector<models::Article>>> GetAll(const Context& ctx) = 0;
  virtual Task<Result<std::vector<models::ArticlePreview>>> GetAllPreview(const Context& ctx) = 0;
  virtual Task<Result<models::Article>> GetByID(const Context& ctx, std::int64_t id) = 0;
  virtual Task<Result<models::Article>> GetByURL(const Context& ctx, std::string url) = 0;
  virtual Task<Result<std::vector<models::ArticlePreview>>> GetPreviewByTagID(const Context& ctx,
                                                                              std::int64_t tagID) = 0;
  virtual Task<Error> Update(const Context& ctx, models::Article m) = 0;
};

class ITagRepository {
 public:
  virtual ~ITagRepository() = default;
  virtual Task<Error> Add(const Context& ctx, models::Tag m) = 0;
  virtual Task<Error> Delete(const Context& ctx, std::int64_t id) = 0;
  virtual Task<Result<std::vector<models::Tag>>> GetAll(const Context& ctx) = 0;
  virtual Task<Result<std::vector<models::Tag>>> GetAllUsed(const Context& ctx) = 0;
  virtual Task<Result<std::vector<models::Tag>>> GetByArticleID(const Context& ctx, std::int64_t id) = 0;
  // Every link of a published article to an existing tag, by article.
  virtual Task<Result<std::vector<models::ArticleTagLink>>> GetLinksOfPublished(const Context& ctx) = 0;
  // Every link of any article, draft or published, to an existing tag, by article.
  virtual Task<Result<std::vector<models::ArticleTagLink>>> GetAllLinks(const Context& ctx) = 0;
  virtual Task<Result<models::Tag>> GetByID(const Context& ctx, std::int64_t id) = 0;
  virtual Task<Result<models::Tag>> GetByURL(const Context& ctx, std::string tag) = 0;
  virtual Task<Result<bool>> IsUsed(const Context& ctx, std::int64_t id) = 0;
  virtual Task<Error> Update(const Context& ctx, models::Tag m) = 0;
};

// The one-row generation number of the page caches.
class ICacheGenerationRepository {
 public:
  virtual ~ICacheGenerationRepository() = default;
  // Whether the database holds the table at all (an older schema does not).
  virtual Task<Result<bool>> Exists(const Context& ctx) = 0;
  virtual Task<Result<std::int64_t>> Get(const Context& ctx) = 0;
  // Raises the generation by one; gives the raised one.
  virtual Task<Result<std::int64_t>> Increment(const Context& ctx) = 0;
};

class IArticleTagRepository {
 public:
  virtual ~IArticleTagRepository() = default;
  virtual Task<Error> Add(const Context& ctx, std::int64_t articleID, std::vector<std::int64_t> tagIDs) = 0;
  virtual Task<Error> Delete(const Context& ctx, std::int64_t articleID, std::vector<std::int64_t> tagIDs) = 0;
  virtual Task<Error> DeleteByArticleID(const Context& ctx, std::int64_t articleID) = 0;
};

// The repositories with every statement in one transaction.
class IRepositories {
 public:
  virtual ~IRepositories() = default;
  virtual IArticleRepository& GetArticleRepository() = 0;
  virtual ITagRepository& GetTagRepository() = 0;
  virtual IArticleTagRepository& GetArticleTagRepository() = 0;
  virtual ICacheGenerationRepository& GetCacheGenerationRepository() = 0;
};

// Runs a group of writes all or nothing.
class ITransactions {
 public:
  using Work = std::function<Task<Error>(IRepositories&)>;

  virtual ~ITransactions() = default;
  // Runs work in a new transaction and commits when work returns no error;
  // otherwise, or when the transaction could not begin, nothing stays
  // written and the first error comes back.
  virtual Task<Error> Run(const Context& ctx, Work work) = 0;
};

}  // namespace interfaces
