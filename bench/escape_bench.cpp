// The HTML escapers on their own, for each context: a clean text, which they
// copy in whole runs, and one that needs a replacement every few bytes; each
// of 1 KiB, and of the lengths a page's titles, dates and links mostly have,
// where what a call costs around its scan counts; with each scanning kernel
// this CPU runs (AVX2 is the one chosen where it runs).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>

#include "platform/view/escape.hpp"

namespace {

namespace detail = platform::view::detail;

using Escaper = void (*)(std::string&, std::string_view);

// size bytes made of piece, repeated.
std::string Repeated(std::string_view piece, std::size_t size) {
  std::string text;
  while (text.size() < size) text += piece;
  return text.substr(0, size);
}

// piece as a clean text for the escaper, which it copies in whole runs; with
// special, a text that needs a replacement every four bytes.
void BM_Escape(benchmark::State& state, detail::Kernel kernel, Escaper escaper, std::string_view piece, char special,
               std::size_t size) {
  detail::UseKernel(kernel);
  const std::string text = special ? Repeated(std::string("abc") + special, size) : Repeated(piece, size);
  std::string out;
  for (auto _ : state) {
    out.clear();
    escaper(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr std::string_view kProse = "Короткий анонс статьи про Go и алгоритмы, номер 42. ";
constexpr std::string_view kWord = "Статья-номер-42-про-Go/";
constexpr std::string_view kUrl = "/article/article-42/go-and-algorithms?page=2#top/";
constexpr std::string_view kQuery = "article-42_go.and~algorithms";
constexpr std::string_view kStyle = "12px solid #fff, 1.5em ";

struct Case {
  const char* name;
  Escaper escaper;
  std::string_view piece;
  char special;
};

constexpr Case kCases[] = {
    {"text_clean", detail::AppendHtmlEscaped, kProse, '\0'},
    {"text_heavy", detail::AppendHtmlEscaped, kProse, '<'},
    {"unquoted_attr_clean", detail::AppendUnquotedAttrEscaped, kWord, '\0'},
    {"unquoted_attr_heavy", detail::AppendUnquotedAttrEscaped, kWord, ' '},
    {"url_attr_clean", detail::AppendUrlNormalizedInQuotedAttr, kUrl, '\0'},
    {"url_attr_heavy", detail::AppendUrlNormalizedInQuotedAttr, kUrl, ' '},
    {"url_query_clean", detail::AppendUrlQueryEscaped, kQuery, '\0'},
    {"url_query_heavy", detail::AppendUrlQueryEscaped, kQuery, '&'},
    {"script_string_clean", detail::AppendJsStringEscaped, kProse, '\0'},
    {"script_string_heavy", detail::AppendJsStringEscaped, kProse, '"'},
    {"style_clean", detail::AppendCssFiltered, kStyle, '\0'},
    {"style_heavy", detail::AppendCssFiltered, kStyle, ';'},
};

}  // namespace

int main(int argc, char** argv) {
  const std::pair<detail::Kernel, const char*> kernels[] = {{detail::Kernel::kAvx2, "avx2"},
                                                            {detail::Kernel::kSse2, "sse2"}};
  for (const auto& [kernel, kernelName] : kernels) {
    if (!detail::KernelRuns(kernel)) continue;
    for (const Case& c : kCases) {
      for (const std::size_t size : {24, 80, 1024}) {
        const std::string name = std::string("BM_Escape/") + c.name + "/" + std::to_string(size) + "/" + kernelName;
        benchmark::RegisterBenchmark(name.c_str(), BM_Escape, kernel, c.escaper, c.piece, c.special, size);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
