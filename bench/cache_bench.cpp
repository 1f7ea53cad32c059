// The page cache's hot path: a hit from one and from eight threads at once
// among a thousand pages, and a store that makes room under a full budget.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/services/cache/cache.hpp"

namespace {

using platform::view::Map;
using platform::view::Value;

constexpr int kPages = 1000;
const std::string kHotKey = "articledynamic-memory-article";

Value Page(int n) { return Value(Map{{"title", Value("Статья " + std::to_string(n) + std::string(200, 't'))}}); }

interfaces::ICache& FilledCache() {
  static const auto cache = [] {
    auto filled = services::cache::Init(std::size_t{256} << 20);
    for (int n = 0; n < kPages; ++n) filled->Set("article" + std::to_string(n), Page(n));
    filled->Set(kHotKey, Page(kPages));
    return filled;
  }();
  return *cache;
}

void BM_CacheHit(benchmark::State& state) {
  const auto& cache = FilledCache();
  for (auto _ : state) {
    const auto lease = cache.Borrow();
    benchmark::DoNotOptimize(cache.Get(lease, kHotKey));
  }
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8);

void BM_CacheStoreEvicting(benchmark::State& state) {
  const auto cache = services::cache::Init(std::size_t{1} << 20);  // a few thousand pages
  const Value page = Page(0);
  int n = 0;
  for (auto _ : state) cache->Set("article" + std::to_string(n++), page);
}
BENCHMARK(BM_CacheStoreEvicting);

}  // namespace

BENCHMARK_MAIN();
