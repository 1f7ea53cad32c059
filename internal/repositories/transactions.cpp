/*
 * Runs a caller's work as one unit. Run begins a transaction on the pool, builds a set of
 * repositories over it and passes them to the work, then commits if the work returned no error and
 * rolls back otherwise. Only writes made through those repositories belong to the transaction.
 */
#include <memory>
#include <utility>

#include "internal/repositories/query.hpp"
#include "internal/repositories/repositories.hpp"

namespace repositories {

namespace {

using platform::sql::Transaction;

class transactionRepositories final : public interfaces::IRepositories {
 public:
  // All four share the one transaction, so each reads what the others have written before the
  // commit.
  explicit transactionRepositories(const std::shared_ptr<Transaction>& tx)
      : articles(NewArticleRepository(tx)),
        tags(NewTagRepository(tx)),
        links(NewArticleTagRepository(tx)),
        generations(NewCacheGenerationRepository(tx)) {}

  // The references handed out die with this object when Run ends; work must not keep them.
  interfaces::IArticleRepository& GetArticleRepository() override { return *articles; }
  interfaces::ITagRepository& GetTagRepository() override { return *tags; }
  interfaces::IArticleTagRepository& GetArticleTagRepository() override { return *links; }
  interfaces::ICacheGenerationRepository& GetCacheGenerationRepository() override { return *generations; }

 private:
  std::unique_ptr<interfaces::IArticleRepository> articles;
  std::unique_ptr<interfaces::ITagRepository> tags;
  std::unique_ptr<interfaces::IArticleTagRepository> links;
  std::unique_ptr<interfaces::ICacheGenerationRepository> generations;
};

class transactions final : public interfaces::ITransactions {
 public:
  explicit transactions(std::shared_ptr<Pool> db) : db(std::move(db)) {}

  Task<Error> Run(const Context& ctx, Work work) override {
    Result<std::shared_ptr<Transaction>> tx = co_await db->Begin(ctx);
    // If the transaction cannot begin, the work is never called.
    if (!tx) co_return tx.error();
    transactionRepositories repositories(*tx);
    if (Error failed = co_await work(repositories)) {
      // The work's error is the one that tells what went wrong; a failed
      // rollback still ends the transaction, as its connection is closed.
      co_await (*tx)->Rollback();
      co_return failed;
    }
    // A failed commit becomes the result of Run, even though the work itself succeeded.
    co_return co_await (*tx)->Commit(ctx);
  }

 private:
  std::shared_ptr<Pool> db;
};

}  // namespace

std::unique_ptr<interfaces::ITransactions> NewTransactions(std::shared_ptr<Pool> db) {
  return std::make_unique<transactions>(std::move(db));
}

}  // namespace repositories
