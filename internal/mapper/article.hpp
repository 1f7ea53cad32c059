#pragma once

#include <vector>

#include "internal/dto/article.hpp"
#include "internal/models/article.hpp"
#include "internal/models/tag.hpp"
#include "platform/error/error.hpp"

namespace mapper {

// The view records print the publish time in the display form; a publish time
// that does not parse fails the conversion, and for a list the whole list.
platform::Result<dto::ArticleDTO> ConvertArticleModelToDTO(const models::Article& m);
platform::Result<std::vector<dto::ArticleDTO>> ConvertArticleModelsToDTO(const std::vector<models::Article>& m);
platform::Result<std::vector<dto::ArticlePreviewDTO>> ConvertArticlePreviewModelsToDTO(
    const std::vector<models::ArticlePreview>& m);

// The editor's form for a stored article: the date in the editor form, the
// linked tags marked as chosen, no posted tags.
platform::Result<models::ArticleForm> ConvertArticleModelToForm(const models::Article& a,
                                                                const std::vector<models::Tag>& tags);

// An empty optional text becomes NULL; any other text, spaces included, is kept.
models::Article ConvertArticleFormToModel(const models::ArticleForm& f);

}  // namespace mapper
