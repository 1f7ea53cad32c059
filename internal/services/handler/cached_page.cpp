#include "internal/services/handler/cached_page.hpp"

namespace services::handler {

platform::Task<platform::Error> RenderCachedPage(const interfaces::IServiceProvider& sp, platform::http::Ctx& ctx,
                                                 std::string_view keyPrefix, std::string param,
                                                 std::string_view viewName, PageBuilder build) {
  auto& cache = sp.GetCacheService();
  std::string key = std::string(keyPrefix) + param;
  auto data = cache.Get(key);
  if (!data) {
    auto built = co_await build(sp, ctx, param);
    if (!built) co_return built.error();
    data = std::move(*built);
    cache.Set(std::move(key), *data);
  }
  co_return ctx.Render(viewName, *data, "_layout");
}

}  // namespace services::handler
