#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/record.hpp"
#include "platform/sql/null_string.hpp"

namespace models {

struct Article {
  std::int64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;  // as the database returns it: YYYY-MM-DD HH:MM:SS
  std::string Text;
  platform::sql::NullString PreviewText;
  bool IsActive = false;
  platform::sql::NullString Image;
  platform::sql::NullString MetaKeywords;
  platform::sql::NullString MetaDescription;

  friend bool operator==(const Article&, const Article&) = default;
};

struct ArticlePreview {
  std::int64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;
  platform::sql::NullString PreviewText;
  platform::sql::NullString Image;

  friend bool operator==(const ArticlePreview&, const ArticlePreview&) = default;
};

// The article editor's form, decoded from a post and shown by the editor view.
struct ArticleForm {
  std::int64_t ID = 0;
  std::string Title;
  std::string Image;
  std::string URL;
  std::string Text;
  std::string PreviewText;
  std::string MetaKeywords;
  std::string MetaDescription;
  bool IsActive = false;
  std::string PublishTime;
  std::vector<std::string> Tags;
  std::map<std::int64_t, bool> ActiveTags;

  friend bool operator==(const ArticleForm&, const ArticleForm&) = default;
};

}  // namespace models

template <>
struct platform::record::Describe<models::ArticleForm> {
  using F = models::ArticleForm;
  static constexpr std::string_view name = "ArticleForm";
  static constexpr auto fields = std::tuple{
      Field{"ID", &F::ID},
      Field{"Title", &F::Title, "title", "required,max=255"},
      Field{"Image", &F::Image, "image", "uri,max=255"},
      Field{"URL", &F::URL, "url", "required,max=255,slug"},
      Field{"Text", &F::Text, "text", "required"},
      Field{"PreviewText", &F::PreviewText, "preview_text", "max=255"},
      Field{"MetaKeywords", &F::MetaKeywords, "meta_keywords", "max=255"},
      Field{"MetaDescription", &F::MetaDescription, "meta_description", "max=255"},
      Field{"IsActive", &F::IsActive, "is_active"},
      Field{"PublishTime", &F::PublishTime, "publish_time", "required"},
      // Far beyond any editor's list, and it keeps the one statement that links
      // them within the server's limit on bound parameters.
      Field{"Tags", &F::Tags, "tag", "max=1000"},
      Field{"ActiveTags", &F::ActiveTags},
  };
};
