#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/validate/failure.hpp"
#include "platform/validate/translator.hpp"

namespace helpers {

// The validation-error map of the edit pages: "ArticleForm.Title" to its
// message, which starts with a capital letter.
std::map<std::string, std::string> FormatValidateErrors(const std::vector<platform::validate::Failure>& errors,
                                                        const platform::validate::Translator& trans);

}  // namespace helpers
