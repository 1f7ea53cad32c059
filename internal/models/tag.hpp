#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/record/record.hpp"

namespace models {

struct Tag {
  std::int64_t ID = 0;
  std::string Tag;  // the display name
  std::string URL;

  friend bool operator==(const models::Tag&, const models::Tag&) = default;
};

// A tag linked to an article: the tags of the cards of a list.
struct ArticleTagLink {
  std::int64_t ArticleID = 0;
  Tag LinkedTag;

  friend bool operator==(const ArticleTagLink&, const ArticleTagLink&) = default;
};

// The tag editor's form.
struct TagForm {
  std::int64_t ID = 0;
  std::string Tag;
  std::string URL;

  friend bool operator==(const TagForm&, const TagForm&) = default;
};

}  // namespace models

template <>
struct platform::record::Describe<models::TagForm> {
  using F = models::TagForm;
  static constexpr std::string_view name = "TagForm";
  static constexpr auto fields = std::tuple{
      Field{"ID", &F::ID},
      Field{"Tag", &F::Tag, "tag", "required,max=255"},
      Field{"URL", &F::URL, "url", "required,max=255,slug"},
  };
};
