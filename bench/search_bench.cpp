// The search index of generated articles: its build time and memory for
// 1 000 and 10 000 articles, and a query against it in-process.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/search/index.hpp"

namespace {

namespace search = platform::search;

// Articles of some 350 words each, from a vocabulary of a few thousand word
// forms, so that the index holds realistic posting lists and terms.
std::vector<search::Document> GeneratedArticles(int count) {
  static const std::vector<std::string> stems = {
      "горутин",  "канал",    "планировщик", "запрос", "индекс", "таблиц", "памят",     "поток",     "ошибк", "функци",
      "структур", "алгоритм", "сортировк",   "граф",   "кэш",    "сервер", "соединени", "транзакци", "строк", "массив"};
  static const std::vector<std::string> endings = {"а", "ы", "у", "ой", "ами", "ах", "е", "ов", "ом", ""};
  std::vector<search::Document> documents;
  unsigned seed = 7;
  // A linear congruential step modulo 2^32 with a fixed seed, so a given binary gets the same
  // texts on every run. The low bits of such a generator repeat after short cycles, so the shift
  // drops eight of them before callers take a remainder.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  for (int i = 0; i < count; ++i) {
    std::string body = "<p>";
    for (int w = 0; w < 350; ++w) {
      // An empty ending leaves the bare stem, so both "канал" and "канала" occur.
      body += stems[next() % stems.size()] + endings[next() % endings.size()];
      body += (w % 12 == 11) ? ". " : " ";
      if (w % 40 == 39) body += "</p><p>";
      // Adds 14 numbered words per article (w = 0, 25, ..., 325). Each of the 3000 forms thus
      // lands in about 10000 * 14 / 3000 = 47 of 10 000 articles, which makes "word17" the rare
      // query.
      if (w % 25 == 0) body += "word" + std::to_string(next() % 3000) + " ";
    }
    body += "</p><pre><code>func main() {}</code></pre>";
    documents.push_back(search::Document{{
        {"Статья номер " + std::to_string(i + 1) + " про " + stems[i % stems.size()] + "ы", 8, false},
        {"Go Алгоритмы", 4, false},
        {"Короткий анонс статьи номер " + std::to_string(i + 1), 2, true},
        {search::StripMarkup(body), 1, true},
    }});
  }
  return documents;
}

void BM_IndexBuild(benchmark::State& state) {
  // Generated before the loop, so only Index::Build and the size reading are timed.
  const auto articles = GeneratedArticles(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto index = search::Index::Build(articles);
    bytes = index.MemoryBytes();
    benchmark::DoNotOptimize(index);
  }
  state.counters["index_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_IndexBuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Query(benchmark::State& state, const char* query) {
  // Built on the first call and shared by every query benchmark below. The build and the parsing
  // both stay outside the timed loop.
  static const search::Index index = search::Index::Build(GeneratedArticles(10000));
  const search::Query parsed = search::ParseQuery(query);
  for (auto _ : state) benchmark::DoNotOptimize(index.Search(parsed, 0, 50));
}
BENCHMARK_CAPTURE(BM_Query, rare_word, "word17")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, common_word, "горутины")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, three_words, "горутины каналы планировщик")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, phrase, "\"горутины канала\"")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
