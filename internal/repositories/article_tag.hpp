#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/pool.hpp"

namespace repositories {

// A statement text with its bound parameters.
struct Statement {
  std::string text;
  std::vector<platform::sql::Param> params;

  friend bool operator==(const Statement&, const Statement&) = default;
};

// One insert linking the article to every tag, in list order; nullopt for an
// empty list, when there is nothing to send.
std::optional<Statement> BuildLinkInsert(std::int64_t articleID, const std::vector<std::int64_t>& tagIDs);

// One delete of the article's links to the listed tags; nullopt for an empty
// list, which must never remove all of the article's links.
std::optional<Statement> BuildLinkDelete(std::int64_t articleID, const std::vector<std::int64_t>& tagIDs);

}  // namespace repositories
