/*
 * A tag as a plain value, with its fields listed by name for generic code; the article and search
 * records embed it in their lists.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/record/record.hpp"

namespace dto {

struct TagDTO {
  std::int64_t ID = 0;
  std::string URL;
  std::string Tag;

  friend bool operator==(const TagDTO&, const TagDTO&) = default;
};

}  // namespace dto

template <>
struct platform::record::Describe<dto::TagDTO> {
  using D = dto::TagDTO;
  static constexpr std::string_view name = "TagDTO";
  static constexpr auto fields = std::tuple{Field{"ID", &D::ID}, Field{"URL", &D::URL}, Field{"Tag", &D::Tag}};
};
