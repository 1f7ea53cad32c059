// The render of the main page: the "index" view with 20 previews inside
// "_layout", from the real view files, as a cached request renders it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/dto/article.hpp"
#include "internal/webapp/engine.hpp"
#include "platform/view/value.hpp"

namespace {

class BenchEnv final : public interfaces::IEnv {
 public:
  const std::string& GetAppPort() const override { return empty_; }
  const std::string& GetDBHost() const override { return empty_; }
  const std::string& GetDBPort() const override { return empty_; }
  const std::string& GetDBName() const override { return empty_; }
  const std::string& GetDBUser() const override { return empty_; }
  const std::string& GetDBPassword() const override { return empty_; }
  const std::string& GetDBTimeout() const override { return empty_; }
  const std::string& GetSMTPPort() const override { return empty_; }
  const std::string& GetSMTPHost() const override { return empty_; }
  const std::string& GetSMTPUser() const override { return empty_; }
  const std::string& GetSMTPPassword() const override { return empty_; }
  const std::string& GetStaticVersion() const override { return version_; }
  bool IsGAEnabled() const override { return false; }
  const std::string& GetAdminEmail() const override { return empty_; }
  const std::string& GetAdminUser() const override { return empty_; }
  const std::string& GetAdminPassword() const override { return empty_; }
  const std::string& GetCacheSyncInterval() const override { return empty_; }
  const std::string& GetAccessLog() const override { return empty_; }
  const std::string& GetMetricsAddr() const override { return empty_; }
  std::chrono::seconds GetShutdownTimeout() const override { return std::chrono::seconds(10); }
  const std::string& GetSiteURL() const override { return empty_; }
  std::size_t GetPageSize() const override { return 0; }
  bool IsCacheHeadersEnabled() const override { return false; }
  const std::string& GetMailRate() const override { return empty_; }
  const std::string& GetCacheMaxMB() const override { return empty_; }
  const std::string& GetUploadDir() const override { return empty_; }

 private:
  std::string empty_;
  std::string version_ = "1";
};

platform::view::Value MainPageData() {
  std::vector<dto::ArticlePreviewDTO> previews;
  for (int i = 1; i <= 20; ++i) {
    previews.push_back({.ID = i,
                        .URL = "article-" + std::to_string(i),
                        .Title = "Статья номер " + std::to_string(i) + " <про> \"Go\" & алгоритмы",
                        .PublishTime = "5 марта 2021",
                        .PreviewText = "Короткий анонс статьи номер " + std::to_string(i) + " про Go и алгоритмы",
                        .Image = "/img/go.svg",
                        .Tags = {}});
  }
  return platform::view::Map{
      {"headTitle", "Морвалин - статьи про PHP, Go, алгоритмы"},
      {"headDescription", "список статей"},
      {"headKeywords", "Велнорик, программист, PHP, Go, Golang, программирование, статьи, блог"},
      {"pageTitle", "Список статей"},
      {"articles", platform::view::ToValue(previews)},
  };
}

const webapp::ViewEngine& Engine() {
  static BenchEnv env;
  static const auto engine = [] {
    auto made = webapp::initEngine(env, std::string(VELNORIK_SOURCE_DIR) + "/internal/templates");
    if (made->Load()) std::abort();
    return made;
  }();
  return *engine;
}

void BM_RenderMainPage(benchmark::State& state) {
  const auto& engine = Engine();
  static const platform::view::Value data = MainPageData();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = engine.Render("index", data, "_layout");
    if (!page) {
      state.SkipWithError(page.error().Text().c_str());
      return;
    }
    bytes = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderMainPage)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
