/*
 * Provides two sample records with their descriptions, which form::Decode walks at compile time to
 * build its targets. Between them the fields cover all four member types a target can point to, as
 * well as fields that no body may fill.
 */
#pragma once

// Records shaped like the blog's edit forms, for the decoder's tests and
// fuzz target (platform code does not see the blog's own records).

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/record.hpp"

namespace platform::form::testing {

struct EditForm {
  std::int64_t ID = 0;
  std::string Title;
  std::string Image;
  std::string URL;
  std::string Text;
  std::string PreviewText;
  bool IsActive = false;
  std::string PublishTime;
  std::vector<std::string> Tags;
  // A target has no alternative for a map. This compiles because the field is described without a
  // form key, so Decode drops it before taking its address.
  std::map<std::int64_t, bool> ActiveTags;
  std::int64_t Position = 0;
};

struct TagLikeForm {
  std::int64_t ID = 0;
  std::string Tag;
  std::string URL;
};

}  // namespace platform::form::testing

template <>
struct platform::record::Describe<platform::form::testing::EditForm> {
  using F = platform::form::testing::EditForm;
  static constexpr std::string_view name = "EditForm";
  // ID and ActiveTags have no form key and keep their values whatever the body holds. Names and
  // keys can differ: a URL-encoded body fills Tags through "tag", a JSON body through "Tags".
  static constexpr auto fields = std::tuple{
      Field{"ID", &F::ID},
      Field{"Title", &F::Title, "title", "required,max=255"},
      Field{"Image", &F::Image, "image", "uri,max=255"},
      Field{"URL", &F::URL, "url", "required,max=255"},
      Field{"Text", &F::Text, "text", "required"},
      Field{"PreviewText", &F::PreviewText, "preview_text", "max=255"},
      Field{"IsActive", &F::IsActive, "is_active"},
      Field{"PublishTime", &F::PublishTime, "publish_time", "required"},
      Field{"Tags", &F::Tags, "tag"},
      Field{"ActiveTags", &F::ActiveTags},
      Field{"Position", &F::Position, "position"},
  };
};

template <>
struct platform::record::Describe<platform::form::testing::TagLikeForm> {
  using F = platform::form::testing::TagLikeForm;
  static constexpr std::string_view name = "TagLikeForm";
  static constexpr auto fields = std::tuple{
      Field{"ID", &F::ID},
      Field{"Tag", &F::Tag, "tag", "required,max=255"},
      Field{"URL", &F::URL, "url", "required,max=255"},
  };
};
