// Which links an article edit adds and drops.

#include "internal/services/handler/admin/tag_changes.hpp"

#include <unordered_set>

namespace services::handler::admin {

// An ID on both sides lands in neither list. The sets only answer lookups; the output order comes
// from walking the input vectors, as a hash set has no dependable order.
TagChanges DiffTags(const std::vector<models::Tag>& stored, const std::vector<std::int64_t>& posted) {
  TagChanges changes;
  const std::unordered_set<std::int64_t> wanted(posted.begin(), posted.end());
  std::unordered_set<std::int64_t> linked;
  for (const auto& tag : stored) {
    linked.insert(tag.ID);
    if (!wanted.contains(tag.ID)) changes.toDelete.push_back(tag.ID);
  }
  for (auto id : posted) {
    if (!linked.contains(id)) changes.toAdd.push_back(id);
  }
  return changes;
}

}  // namespace services::handler::admin
