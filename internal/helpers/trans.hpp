#pragma once

#include <map>
#include <string>

#include "platform/error/error.hpp"
#include "platform/validate/translator.hpp"
#include "platform/validate/validator.hpp"

namespace helpers {

// Names of form fields in messages; other fields are named by their field name.
extern const std::map<std::string, std::string, std::less<>> fieldNames;

// Installs the Russian messages and the display names on a new validator and
// returns the Russian translator they were registered with.
platform::Result<platform::validate::Translator> GetDefaultTranslator(platform::validate::Validator& v);

}  // namespace helpers
