/*
 * Copies tag records field by field, in list order, with no step that can fail.
 */
#include "internal/mapper/tag.hpp"

namespace mapper {

std::vector<dto::TagDTO> ConvertTagModelsToDTO(const std::vector<models::Tag>& m) {
  std::vector<dto::TagDTO> converted;
  converted.reserve(m.size());
  // Named fields matter here: the two records order Tag and URL differently.
  for (const models::Tag& tag : m) converted.push_back(dto::TagDTO{.ID = tag.ID, .URL = tag.URL, .Tag = tag.Tag});
  return converted;
}

models::Tag ConvertTagFormToModel(const models::TagForm& form) {
  return models::Tag{.ID = form.ID, .Tag = form.Tag, .URL = form.URL};
}

}  // namespace mapper
