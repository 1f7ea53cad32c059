// The static stage in front of every page route: a page path that names no
// file, remembered from an earlier look-up, from one and from eight threads
// at once. Each step builds the request and runs the stage to its end on
// the thread's loop.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/stage_test_support.hpp"
#include "platform/http/static_files.hpp"

namespace {

namespace http = platform::http;

const http::Handler& Stage() {
  static boost::asio::io_context sweeps;  // never run: nothing is swept meanwhile
  static const http::Handler stage = http::StaticFiles(VELNORIK_SOURCE_DIR "/web", sweeps);
  return stage;
}

void BM_StaticMiss(benchmark::State& state) {
  const auto& stage = Stage();
  boost::asio::io_context loop;  // one per thread, as the server has
  for (auto _ : state) {
    auto ctx = http::testing::MakeCtx("GET", "/article/dynamic-memory-article");
    http::testing::NextSpy next;
    next.Attach(ctx);
    loop.restart();
    boost::asio::co_spawn(loop, stage(ctx), boost::asio::detached);
    loop.run();
    benchmark::DoNotOptimize(next.calls);
  }
}
BENCHMARK(BM_StaticMiss)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
