/*
 * Converts articles between the stored model, the view data of the pages and the edit form. On the
 * way out the publish time is parsed and written anew, so those conversions can fail and return a
 * Result; the way back from the form parses nothing and cannot. Optional texts are nullable in the
 * model and plain strings elsewhere, with empty standing for null.
 */
#include "internal/mapper/article.hpp"

#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/helpers/datetime.hpp"

namespace mapper {

namespace {

// Parses the stored time and formats it for display; a time that does not parse comes back as the
// parser's error.
platform::Result<std::string> displayDate(const std::string& publishTime) {
  auto parsed = helpers::ParseDateTime(publishTime);
  if (!parsed) return platform::Fail(std::move(parsed.error()));
  return helpers::FormatDateStr(*parsed);
}

// The second member is the validity flag: "" becomes null, while "a" is kept as a value.
platform::sql::NullString nullWhenEmpty(const std::string& text) {
  return platform::sql::NullString{text, !text.empty()};
}

// Converts every record in order; the first failure drops the whole list.
template <class Model, class Convert,
          class Converted = typename std::invoke_result_t<Convert, const Model&>::value_type>
platform::Result<std::vector<Converted>> convertAll(const std::vector<Model>& models, Convert convert) {
  // An empty input skips the loop and gives an empty list, which is a success.
  std::vector<Converted> converted;
  converted.reserve(models.size());
  for (const Model& model : models) {
    auto one = convert(model);
    if (!one) return platform::Fail(std::move(one.error()));
    converted.push_back(std::move(*one));
  }
  return converted;
}

}  // namespace

platform::Result<dto::ArticleDTO> ConvertArticleModelToDTO(const models::Article& m) {
  auto publishTime = displayDate(m.PublishTime);
  if (!publishTime) return platform::Fail(std::move(publishTime.error()));
  return dto::ArticleDTO{
      .ID = m.ID,
      .URL = m.URL,
      .Title = m.Title,
      .PublishTime = std::move(*publishTime),
      .Text = m.Text,
      .Image = m.Image.String,
      .MetaKeywords = m.MetaKeywords.String,
      .MetaDescription = m.MetaDescription.String,
  };
}

platform::Result<std::vector<dto::ArticleDTO>> ConvertArticleModelsToDTO(const std::vector<models::Article>& m) {
  return convertAll(m, ConvertArticleModelToDTO);
}

platform::Result<std::vector<dto::ArticlePreviewDTO>> ConvertArticlePreviewModelsToDTO(
    const std::vector<models::ArticlePreview>& m) {
  // The return type is spelled out because the two return statements yield different types, which
  // a lambda could not deduce.
  return convertAll(m, [](const models::ArticlePreview& preview) -> platform::Result<dto::ArticlePreviewDTO> {
    auto publishTime = displayDate(preview.PublishTime);
    if (!publishTime) return platform::Fail(std::move(publishTime.error()));
    return dto::ArticlePreviewDTO{
        .ID = preview.ID,
        .URL = preview.URL,
        .Title = preview.Title,
        .PublishTime = std::move(*publishTime),
        .PreviewText = preview.PreviewText.String,
        .Image = preview.Image.String,
        .Tags = {},  // the list pages put a card's tags on it
    };
  });
}

platform::Result<models::ArticleForm> ConvertArticleModelToForm(const models::Article& a,
                                                                const std::vector<models::Tag>& tags) {
  auto publishTime = helpers::ParseDateTime(a.PublishTime);
  if (!publishTime) return platform::Fail(std::move(publishTime.error()));

  // Holds only the IDs of the given tags, each with true; a tag that is listed twice still gives
  // one entry.
  std::map<std::int64_t, bool> tagMap;
  for (const models::Tag& tag : tags) tagMap[tag.ID] = true;

  return models::ArticleForm{
      .ID = a.ID,
      .Title = a.Title,
      .Image = a.Image.String,
      .URL = a.URL,
      .Text = a.Text,
      .PreviewText = a.PreviewText.String,
      .MetaKeywords = a.MetaKeywords.String,
      .MetaDescription = a.MetaDescription.String,
      .IsActive = a.IsActive,
      .PublishTime = helpers::FormatDateForm(*publishTime),
      .Tags = {},
      .ActiveTags = std::move(tagMap),
  };
}

// The publish time is copied as the form's text, unparsed, so it has to be checked before this
// call. Tags and ActiveTags are not carried over; the caller has to handle the links to tags
// itself.
models::Article ConvertArticleFormToModel(const models::ArticleForm& f) {
  return models::Article{
      .ID = f.ID,
      .URL = f.URL,
      .Title = f.Title,
      .PublishTime = f.PublishTime,
      .Text = f.Text,
      .PreviewText = nullWhenEmpty(f.PreviewText),
      .IsActive = f.IsActive,
      .Image = nullWhenEmpty(f.Image),
      .MetaKeywords = nullWhenEmpty(f.MetaKeywords),
      .MetaDescription = nullWhenEmpty(f.MetaDescription),
  };
}

}  // namespace mapper
