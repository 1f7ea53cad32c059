#pragma once

#include <cstdint>
#include <vector>

#include "internal/models/tag.hpp"

namespace services::handler::admin {

// The link changes of an article edit: links to add in posted order, links
// to drop in stored order.
struct TagChanges {
  std::vector<std::int64_t> toAdd;
  std::vector<std::int64_t> toDelete;

  friend bool operator==(const TagChanges&, const TagChanges&) = default;
};

// What turns the stored links into the posted ones; posted holds each tag once.
TagChanges DiffTags(const std::vector<models::Tag>& stored, const std::vector<std::int64_t>& posted);

}  // namespace services::handler::admin
