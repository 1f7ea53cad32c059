#pragma once

#include "platform/error/error.hpp"
#include "platform/validate/translator.hpp"
#include "platform/validate/validator.hpp"

namespace platform::validate {

// The Russian messages of the rules: required, max (on a text or a list)
// and uri. The translator must be of a locale with Russian plural categories.
Error RegisterRussianTranslations(const Validator& validator, Translator& trans);

}  // namespace platform::validate
