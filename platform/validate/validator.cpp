/*
 * Holds the non-template half of Validator: registering a rule's message and building the failure
 * that a field check reports.
 */
#include "platform/validate/validator.hpp"

namespace platform::validate {

Error Validator::RegisterTranslation(std::string rule, Translator& trans, const RegisterFunc& registerPatterns,
                                     MessageFunc message) const {
  // Patterns go first, so that if they are refused the rule keeps its earlier message function.
  if (Error err = registerPatterns(trans)) return err;
  trans.SetMessage(std::move(rule), std::move(message));
  return {};
}

Failure Validator::makeFailure(std::string_view recordName, std::string_view fieldName, Rule rule, Kind kind) const {
  FieldInfo info{recordName, fieldName};
  // The failure owns copies of the names and the rule, not views.
  return Failure{
      .recordName = std::string(recordName),
      .fieldName = std::string(fieldName),
      .displayName = displayName_ ? displayName_(info) : std::string(fieldName),
      .rule = std::string(rule.name),
      .param = std::string(rule.param),
      .kind = kind,
  };
}

}  // namespace platform::validate
