/*
 * Holds an article in two shapes, the full text and the short card shown in lists, as plain values
 * without behaviour. Beside each struct stands a Describe specialization that pairs field names
 * with member pointers, so generic code can walk a record without knowing its type. The struct and
 * its field list are kept in step by hand.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/dto/tag.hpp"
#include "platform/record/record.hpp"

namespace dto {

struct ArticleDTO {
  std::int64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;  // display form, "5 марта 2021"
  std::string Text;
  std::string Image;
  std::string MetaKeywords;
  std::string MetaDescription;

  friend bool operator==(const ArticleDTO&, const ArticleDTO&) = default;
};

// Designated initializers, as the view benchmark uses, must follow the declaration order, so
// reordering members breaks such callers.
struct ArticlePreviewDTO {
  std::int64_t ID = 0;
  std::string URL;
  std::string Title;
  // Text already formatted for display: comparing two of these does not order them by time.
  std::string PublishTime;
  std::string PreviewText;
  std::string Image;
  std::vector<TagDTO> Tags;  // on the cards of the main and tag pages only

  friend bool operator==(const ArticlePreviewDTO&, const ArticlePreviewDTO&) = default;
};

}  // namespace dto

template <>
struct platform::record::Describe<dto::ArticleDTO> {
  using D = dto::ArticleDTO;
  static constexpr std::string_view name = "ArticleDTO";
  // A tuple, because member pointers to different types cannot share an array. A member left out
  // here still compiles but is missing for whoever reads the list.
  static constexpr auto fields = std::tuple{
      Field{"ID", &D::ID},
      Field{"URL", &D::URL},
      Field{"Title", &D::Title},
      Field{"PublishTime", &D::PublishTime},
      Field{"Text", &D::Text},
      Field{"Image", &D::Image},
      Field{"MetaKeywords", &D::MetaKeywords},
      Field{"MetaDescription", &D::MetaDescription},
  };
};

template <>
struct platform::record::Describe<dto::ArticlePreviewDTO> {
  using D = dto::ArticlePreviewDTO;
  static constexpr std::string_view name = "ArticlePreviewDTO";
  static constexpr auto fields = std::tuple{
      Field{"ID", &D::ID},
      Field{"URL", &D::URL},
      Field{"Title", &D::Title},
      Field{"PublishTime", &D::PublishTime},
      Field{"PreviewText", &D::PreviewText},
      Field{"Image", &D::Image},
      Field{"Tags", &D::Tags},
  };
};
