// Repository calls against a real MariaDB, for comparison with the same
// statements run by the mariadb client (bench/run.py). The server comes from
// VELNORIK_TEST_DB_*; its database holds the generated articles, one of
// them with the url article-500.

#include <memory>

#include <benchmark/benchmark.h>

#include "internal/repositories/repositories.hpp"
#include "platform/context/run_sync.hpp"
#include "platform/sql/testing.hpp"

namespace {

using platform::RunSync;

interfaces::IArticleRepository* Repository() {
  static const auto repository = []() -> std::unique_ptr<interfaces::IArticleRepository> {
    auto config = platform::sql::testing::ServerFromEnv();
    if (!config) return nullptr;
    auto pool = platform::sql::Pool::Open(*config);
    if (!pool) return nullptr;
    return repositories::NewArticleRepository(*pool);
  }();
  return repository.get();
}

void BM_GetAllPreview(benchmark::State& state) {
  auto* repository = Repository();
  if (repository == nullptr) return state.SkipWithError("VELNORIK_TEST_DB_* names no server");
  std::size_t count = 0;
  for (auto _ : state) {
    auto previews = RunSync(repository->GetAllPreview(platform::Context{}));
    if (!previews) return state.SkipWithError(previews.error().Text().c_str());
    count = previews->size();
  }
  state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_GetAllPreview)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetByURL(benchmark::State& state) {
  auto* repository = Repository();
  if (repository == nullptr) return state.SkipWithError("VELNORIK_TEST_DB_* names no server");
  for (auto _ : state) {
    auto article = RunSync(repository->GetByURL(platform::Context{}, "article-500"));
    if (!article) return state.SkipWithError(article.error().Text().c_str());
    benchmark::DoNotOptimize(article);
  }
}
BENCHMARK(BM_GetByURL)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
