#include "internal/services/handler/list_page.hpp"

#include <cstdint>
#include <string>

#include "internal/services/handler/head.hpp"
#include "platform/http/errors.hpp"

namespace services::handler {

platform::Result<ListPage> CutListPage(std::vector<models::ArticlePreview> all, std::size_t pageSize,
                                       std::size_t page, std::string_view firstPagePath) {
  if (pageSize == 0) pageSize = std::max<std::size_t>(all.size(), 1);
  const std::size_t pages = std::max<std::size_t>((all.size() + pageSize - 1) / pageSize, 1);
  if (page < 1 || page > pages) return platform::Fail(platform::http::NotFound());

  const std::size_t first = (page - 1) * pageSize;
  const std::size_t end = std::min(all.size(), first + pageSize);
  ListPage cut{.previews = {std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                            std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end))},
               .pager = {}};
  if (pages > 1) {
    cut.pager = platform::view::Map{
        {"current", static_cast<std::int64_t>(page)},
        {"pages", static_cast<std::int64_t>(pages)},
        {"previousURL", page > 1 ? ListPagePath(firstPagePath, page - 1) : std::string()},
        {"nextURL", page < pages ? ListPagePath(firstPagePath, page + 1) : std::string()},
    };
  }
  return cut;
}

}  // namespace services::handler
