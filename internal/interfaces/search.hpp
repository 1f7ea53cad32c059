#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/dto/search.hpp"

namespace interfaces {

struct SearchResults {
  std::size_t total = 0;                // every published article that matched
  std::vector<dto::SearchHitDTO> hits;  // the requested stretch, best first
};

// Search over the published articles, answered from an index in memory; the
// index is rebuilt in the background after every flush of the page cache.
class ISearch {
 public:
  virtual ~ISearch() = default;
  // query is clean text (valid UTF-8 without control characters).
  virtual SearchResults Find(std::string_view query, std::size_t offset, std::size_t limit) const = 0;
};

}  // namespace interfaces
