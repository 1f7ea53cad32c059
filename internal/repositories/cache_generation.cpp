/*
 * Keeps one counter, the number in row 1 of cache_generation, over the executor it is given, be
 * that the pool or a transaction. Exists looks for the table itself, Get reads the number, and
 * Increment writes first and then reads back through Get.
 */
#include <string_view>

#include "internal/repositories/query.hpp"
#include "internal/repositories/repositories.hpp"

namespace repositories {

namespace {

// A count gives one row even when the table is missing, so absence comes back as 0 and Exists
// answers false instead of failing.
constexpr std::string_view kCountTables =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
    "'cache_generation'";
constexpr std::string_view kSelect = "SELECT generation FROM cache_generation WHERE id = 1";
constexpr std::string_view kIncrement = "UPDATE cache_generation SET generation = generation + 1 WHERE id = 1";

}  // namespace

class cacheGenerationRepository final : public interfaces::ICacheGenerationRepository {
 public:
  explicit cacheGenerationRepository(std::shared_ptr<Executor> db) : db(std::move(db)) {}

  Task<Result<bool>> Exists(const Context& ctx) override {
    Result<std::int64_t> tables = co_await QueryOne<std::int64_t>(*db, ctx, kCountTables, Params(), ScanNumber);
    if (!tables) co_return platform::Fail(tables.error());
    co_return *tables > 0;
  }

  Task<Result<std::int64_t>> Get(const Context& ctx) override {
    co_return co_await QueryOne<std::int64_t>(*db, ctx, kSelect, Params(), ScanNumber);
  }

  // Inside a save's transaction the read sees the save's own raise.
  Task<Result<std::int64_t>> Increment(const Context& ctx) override {
    // The update succeeds even when row 1 is missing, as ExecOnly ignores the changed rows; the
    // read after it then gives ErrNoRows. From a stored 7 the caller gets 8.
    if (Error failed = co_await ExecOnly(*db, ctx, kIncrement, Params())) co_return platform::Fail(failed);
    co_return co_await Get(ctx);
  }

 private:
  std::shared_ptr<Executor> db;
};

std::unique_ptr<interfaces::ICacheGenerationRepository> NewCacheGenerationRepository(std::shared_ptr<Executor> db) {
  return std::make_unique<cacheGenerationRepository>(std::move(db));
}

}  // namespace repositories
