#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dto/article.hpp"
#include "internal/models/article.hpp"
#include "internal/models/tag.hpp"
#include "platform/error/error.hpp"
#include "platform/view/value.hpp"

namespace services::handler {

// One page of a list of previews and the pager that leads to the others.
struct ListPage {
  std::vector<models::ArticlePreview> previews;
  platform::view::Value pager;  // none when the list fits on one page
};

// The pager of page number page (from 1) of pages; none when there is one page.
platform::view::Value PagerView(std::size_t page, std::size_t pages,
                                const std::function<std::string(std::size_t)>& pageURL);

// Page number page (from 1) of all, pageSize previews a page (0: all on one
// page). A page past the end is not found; an empty list has its first page.
platform::Result<ListPage> CutListPage(std::vector<models::ArticlePreview> all, std::size_t pageSize, std::size_t page,
                                       std::string_view firstPagePath);

// Puts on each card the tags that links give its article, in their order.
void AttachCardTags(std::vector<dto::ArticlePreviewDTO>& cards, const std::vector<models::ArticleTagLink>& links);

}  // namespace services::handler
