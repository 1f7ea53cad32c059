// Cutting a list of previews into pages, the pager and the cards' tags.

#include "internal/services/handler/list_page.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

#include "internal/services/handler/head.hpp"
#include "platform/http/errors.hpp"

namespace services::handler {

// The callback builds the addresses, so lists with different address schemes can share this pager.
// A missing neighbour is an empty string: page 1 has no previousURL and the last page no nextURL.
platform::view::Value PagerView(std::size_t page, std::size_t pages,
                                const std::function<std::string(std::size_t)>& pageURL) {
  if (pages <= 1) return {};
  return platform::view::Map{
      {"current", static_cast<std::int64_t>(page)},
      {"pages", static_cast<std::int64_t>(pages)},
      {"firstURL", pageURL(1)},
      {"previousURL", page > 1 ? pageURL(page - 1) : std::string()},
      {"nextURL", page < pages ? pageURL(page + 1) : std::string()},
  };
}

platform::Result<ListPage> CutListPage(std::vector<models::ArticlePreview> all, std::size_t pageSize, std::size_t page,
                                       std::string_view firstPagePath) {
  // A size of 0 becomes the length of the list, but at least 1, since the next line divides by it.
  if (pageSize == 0) pageSize = std::max<std::size_t>(all.size(), 1);
  // Rounds up: 21 previews at 10 a page give (21 + 9) / 10 = 3 pages. An empty list gives 0,
  // raised to 1.
  const std::size_t pages = std::max<std::size_t>((all.size() + pageSize - 1) / pageSize, 1);
  // This check must stay ahead of the slicing: it keeps first within the list. For page 3 of those
  // 21 previews, first is 20 and end is 21, not 30.
  if (page < 1 || page > pages) return platform::Fail(platform::http::NotFound());

  const std::size_t first = (page - 1) * pageSize;
  const std::size_t end = std::min(all.size(), first + pageSize);
  ListPage cut{.previews = {std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                            std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end))},
               .pager = {}};
  cut.pager = PagerView(page, pages, [&](std::size_t n) { return ListPagePath(firstPagePath, n); });
  return cut;
}

// The map holds pointers into cards, so the vector must not grow or be reordered while links are
// read; only the Tags inside a card grow. Links of articles that are not on this page are skipped.
void AttachCardTags(std::vector<dto::ArticlePreviewDTO>& cards, const std::vector<models::ArticleTagLink>& links) {
  std::unordered_map<std::int64_t, dto::ArticlePreviewDTO*> byID;
  for (auto& card : cards) byID.emplace(card.ID, &card);
  for (const auto& link : links) {
    const auto card = byID.find(link.ArticleID);
    if (card == byID.end()) continue;
    card->second->Tags.push_back({.ID = link.LinkedTag.ID, .URL = link.LinkedTag.URL, .Tag = link.LinkedTag.Tag});
  }
}

}  // namespace services::handler
