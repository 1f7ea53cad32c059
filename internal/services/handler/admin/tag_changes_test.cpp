/*
 * Runs DiffTags over a table of stored and posted tags and compares both result lists with the
 * expected ones, order included.
 */
#include "internal/services/handler/admin/tag_changes.hpp"

#include <gtest/gtest.h>

namespace services::handler::admin {
namespace {

// Builds stored tags in the given order; DiffTags reads only their IDs, so the names and URLs are
// filler.
std::vector<models::Tag> Linked(std::initializer_list<std::int64_t> ids) {
  std::vector<models::Tag> tags;
  for (auto id : ids) tags.push_back(models::Tag{.ID = id, .Tag = "t" + std::to_string(id), .URL = ""});
  return tags;
}

TEST(DiffTags, AddsWhatIsNewInPostedOrderAndDropsWhatWentInStoredOrder) {
  struct Case {
    std::string name;
    std::vector<models::Tag> stored;
    std::vector<std::int64_t> posted;
    TagChanges want;
  };
  // The IDs are deliberately unsorted: {9, 5, 7} must come back as posted, and a sorted result
  // would fail. An empty want expects no change.
  const Case cases[] = {
      {"nothing before or after", {}, {}, {}},
      {"unchanged", Linked({1, 2, 3}), {3, 1, 2}, {}},
      {"first links", {}, {9, 5, 7}, {.toAdd = {9, 5, 7}, .toDelete = {}}},
      {"every link dropped", Linked({3, 1, 2}), {}, {.toAdd = {}, .toDelete = {3, 1, 2}}},
      {"one swapped for another", Linked({1, 2, 3}), {3, 4, 1}, {.toAdd = {4}, .toDelete = {2}}},
      {"all replaced", Linked({5, 6}), {8, 7}, {.toAdd = {8, 7}, .toDelete = {5, 6}}},
  };
  for (const auto& c : cases) {
    // The lists are compared one by one, so a failure shows which of them differs.
    const auto changes = DiffTags(c.stored, c.posted);
    EXPECT_EQ(changes.toAdd, c.want.toAdd) << c.name;
    EXPECT_EQ(changes.toDelete, c.want.toDelete) << c.name;
  }
}

}  // namespace
}  // namespace services::handler::admin
