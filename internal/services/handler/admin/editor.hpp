#pragma once

// What the article and tag editors share: the form validator, built once per
// handler.

#include <map>
#include <memory>
#include <string>

#include "internal/helpers/trans.hpp"
#include "internal/helpers/validate.hpp"
#include "internal/interfaces/service_provider.hpp"
#include "platform/http/ctx.hpp"
#include "platform/validate/validator.hpp"

namespace services::handler::admin {

// The messages of an edit page by "Form.Field".
using ValidateErrors = std::map<std::string, std::string>;

// The validator with the blog's Russian messages. Setting it up registers
// every rule's message, so an editor builds it once and all its requests
// share it: checking only reads it.
class FormChecker {
 public:
  FormChecker() : trans_(helpers::GetDefaultTranslator(validator_)) {}
  FormChecker(const FormChecker&) = delete;
  FormChecker& operator=(const FormChecker&) = delete;

  // What is wrong with form, or why the messages could not be set up.
  template <platform::record::Described Form>
  platform::Result<ValidateErrors> Check(const Form& form) const {
    if (!trans_) return platform::Fail(trans_.error());
    return helpers::FormatValidateErrors(validator_.Validate(form), *trans_);
  }

 private:
  platform::validate::Validator validator_;
  platform::Result<platform::validate::Translator> trans_;
};

using EditorServe = platform::Task<platform::Error> (*)(const interfaces::IServiceProvider& sp,
                                                        const FormChecker& checker, platform::http::Ctx& ctx);

// A handler over serve whose requests share one checker.
inline platform::http::Handler BindEditor(const interfaces::IServiceProvider& sp, EditorServe serve) {
  return [&sp, serve, checker = std::make_shared<const FormChecker>()](platform::http::Ctx& ctx) {
    return serve(sp, *checker, ctx);
  };
}

}  // namespace services::handler::admin
