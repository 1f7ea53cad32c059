/*
 * Carries search results as plain values: a hit holds the article's identity, its tags and a
 * snippet cut into pieces. The matched words are flagged instead of being wrapped in markup, so
 * the code that prints a snippet chooses how to show them. Describe specializations list the
 * fields of both structs by name for generic code.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/dto/tag.hpp"
#include "platform/record/record.hpp"

namespace dto {

// A piece of a search result's snippet; Marked pieces are the matched words.
struct SnippetPartDTO {
  std::string Text;
  // False by default, so a piece built from text alone is an unmatched one.
  bool Marked = false;

  friend bool operator==(const SnippetPartDTO&, const SnippetPartDTO&) = default;
};

// One published article found by a search.
struct SearchHitDTO {
  std::int64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;  // display form
  std::vector<TagDTO> Tags;
  std::vector<SnippetPartDTO> Snippet;

  friend bool operator==(const SearchHitDTO&, const SearchHitDTO&) = default;
};

}  // namespace dto

template <>
struct platform::record::Describe<dto::SnippetPartDTO> {
  using D = dto::SnippetPartDTO;
  static constexpr std::string_view name = "SnippetPartDTO";
  static constexpr auto fields = std::tuple{Field{"Text", &D::Text}, Field{"Marked", &D::Marked}};
};

template <>
struct platform::record::Describe<dto::SearchHitDTO> {
  using D = dto::SearchHitDTO;
  static constexpr std::string_view name = "SearchHitDTO";
  // Tags and Snippet hold records that have Describe specializations of their own, so a generic
  // walk can descend into them.
  static constexpr auto fields = std::tuple{
      Field{"ID", &D::ID},       Field{"URL", &D::URL},
      Field{"Title", &D::Title}, Field{"PublishTime", &D::PublishTime},
      Field{"Tags", &D::Tags},   Field{"Snippet", &D::Snippet},
  };
};
