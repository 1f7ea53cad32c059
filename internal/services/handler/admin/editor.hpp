#pragma once

// What the article and tag editors share: the form validator, built once per
// handler, and the reading of a posted form.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/helpers/trans.hpp"
#include "internal/helpers/validate.hpp"
#include "internal/interfaces/service_provider.hpp"
#include "platform/form/form.hpp"
#include "platform/http/ctx.hpp"
#include "platform/validate/validator.hpp"

namespace services::handler::admin {

// The names the editors are written with.
using interfaces::IRepositories;
using platform::Error;
using platform::Task;
using platform::http::Ctx;
namespace view = platform::view;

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

// A decoded post and what is wrong with it; without errors it may be stored.
template <class Form>
struct Posted {
  Form form;
  ValidateErrors errors;
};

// Decodes the post over form (fields the post leaves out keep their value)
// and checks it. A URL that a stored record of repository other than the
// edited one (ownID; a new record has none) already holds gets takenMessage.
// (Pass form as a variable or built with parentheses: g++ 12 frees a braced
// temporary argument of a co_await expression wrongly.)
template <platform::record::Described Form, class Repository>
platform::Task<platform::Result<Posted<Form>>> ReadPost(platform::http::Ctx& ctx, const FormChecker& checker,
                                                        Repository& repository, std::optional<std::int64_t> ownID,
                                                        std::string_view takenMessage, Form form) {
  if (auto err = platform::form::Decode(ctx.Header("Content-Type"), ctx.Body(), form)) co_return platform::Fail(err);
  auto errors = checker.Check(form);
  if (!errors) co_return platform::Fail(errors.error());

  auto holder = co_await repository.GetByURL(ctx.Context(), form.URL);
  if (holder && (!ownID || holder->ID != *ownID)) {
    errors->insert_or_assign(std::string(platform::record::Describe<Form>::name) + ".URL", std::string(takenMessage));
  }
  co_return Posted<Form>{std::move(form), std::move(*errors)};
}

}  // namespace services::handler::admin
