// The render of the main page: the "index" view with 20 previews inside
// "_layout", from the real view files, as a cached request renders it: the
// cards alone, the cards full of bytes to escape, and the page as served.

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/dto/article.hpp"
#include "internal/dto/tag.hpp"
#include "internal/services/env/settings.hpp"
#include "internal/services/handler/head.hpp"
#include "internal/webapp/engine.hpp"
#include "platform/view/value.hpp"

namespace {

const services::env::Settings& Env() {
  static const services::env::Settings env = [] {
    services::env::Settings settings;
    settings.staticVersion = "1";
    return settings;
  }();
  return env;
}

// Card i of the main page.
dto::ArticlePreviewDTO Card(int i) {
  const std::string n = std::to_string(i);
  return {.ID = i,
          .URL = "article-" + n,
          .Title = "Статья номер " + n + " <про> \"Go\" & алгоритмы",
          .PublishTime = "5 марта 2021",
          .PreviewText = "Короткий анонс статьи номер " + n + " про Go и алгоритмы",
          .Image = "/img/go.svg",
          .Tags = {}};
}

// The keys of every main page around its cards.
platform::view::Map MainPageMap(const std::vector<dto::ArticlePreviewDTO>& previews) {
  return platform::view::Map{
      {"headTitle", "Морвалин - статьи про PHP, Go, алгоритмы"},
      {"headDescription", "список статей"},
      {"headKeywords", "Велнорик, программист, PHP, Go, Golang, программирование, статьи, блог"},
      {"pageTitle", "Список статей"},
      {"articles", platform::view::ToValue(previews)},
  };
}

// The main page's data; escapeHeavy fills every text the cards print with
// markup and quotes, a byte to replace every few bytes.
platform::view::Value MainPageData(bool escapeHeavy) {
  std::vector<dto::ArticlePreviewDTO> previews;
  for (int i = 1; i <= 20; ++i) {
    const std::string n = std::to_string(i);
    if (!escapeHeavy) {
      previews.push_back(Card(i));
      continue;
    }
    previews.push_back({.ID = i,
                        .URL = "a&b=<" + n + ">/\"c\" 'd'",
                        .Title = "<a href=\"x\">'" + n + "'</a> & <b>\"Go\"</b> <про> & \"алг\"",
                        .PublishTime = "<5> & <марта>",
                        .PreviewText = "<p>\"" + n + "\" & 'x' <y> \"z\" & <анонс> 'про' \"Go\" & <алг></p>",
                        .Image = "/img/<go>.svg?a=1&b='2'",
                        .Tags = {}});
  }
  return MainPageMap(previews);
}

// The main page as the server builds it from the benchmark database
// (bench/run.py): every card with its tag, the page's head for search
// engines and link previews.
platform::view::Value ServedMainPageData() {
  const dto::TagDTO tags[] = {{.ID = 1, .URL = "php", .Tag = "PHP"},
                              {.ID = 2, .URL = "go", .Tag = "Go"},
                              {.ID = 3, .URL = "algorithms", .Tag = "Алгоритмы"}};
  std::vector<dto::ArticlePreviewDTO> previews;
  for (int i = 1; i <= 20; ++i) {
    previews.push_back(Card(i));
    previews.back().Tags = {tags[i % 3]};
  }
  platform::view::Map data = MainPageMap(previews);
  services::handler::AddPageHead(data, Env(),
                                 {.name = {},
                                  .path = "/",
                                  .description = "список статей",
                                  .image = previews.front().Image,
                                  .isArticle = false,
                                  .feedPath = "/rss.xml"});
  return data;
}

const webapp::ViewEngine& Engine() {
  static const auto engine = [] {
    auto made = webapp::initEngine(Env(), std::string(VELNORIK_SOURCE_DIR) + "/internal/templates");
    if (made->Load()) std::abort();
    return made;
  }();
  return *engine;
}

void RenderMainPage(benchmark::State& state, const platform::view::Value& data) {
  const auto& engine = Engine();
  std::size_t bytes = 0;
  std::string room;
  for (auto _ : state) {
    auto page = engine.Render("index", data, "_layout", std::move(room));
    if (!page) {
      state.SkipWithError(page.error().Text().c_str());
      return;
    }
    bytes = page->size();
    benchmark::DoNotOptimize(page);
    room = std::move(*page);  // as a server thread renders its next page into the last one's room
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_RenderMainPage(benchmark::State& state) {
  static const platform::view::Value data = MainPageData(false);
  RenderMainPage(state, data);
}
BENCHMARK(BM_RenderMainPage)->Threads(1)->Threads(8)->UseRealTime();

void BM_RenderMainPageEscapeHeavy(benchmark::State& state) {
  static const platform::view::Value data = MainPageData(true);
  RenderMainPage(state, data);
}
BENCHMARK(BM_RenderMainPageEscapeHeavy)->Threads(1)->Threads(8)->UseRealTime();

void BM_RenderServedMainPage(benchmark::State& state) {
  static const platform::view::Value data = ServedMainPageData();
  RenderMainPage(state, data);
}
BENCHMARK(BM_RenderServedMainPage)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
