/*
 * Declares the tag conversions, which return plain values because nothing in them is parsed.
 */
#pragma once

#include <vector>

#include "internal/dto/tag.hpp"
#include "internal/models/tag.hpp"

namespace mapper {

std::vector<dto::TagDTO> ConvertTagModelsToDTO(const std::vector<models::Tag>& m);

models::Tag ConvertTagFormToModel(const models::TagForm& form);

}  // namespace mapper
