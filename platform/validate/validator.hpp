#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/record/record.hpp"
#include "platform/validate/rules.hpp"
#include "platform/validate/translator.hpp"

namespace platform::validate {

// What a display-name function is told about the field it names.
struct FieldInfo {
  std::string_view recordName;
  std::string_view fieldName;
};

using DisplayNameFunc = std::function<std::string(const FieldInfo&)>;

// Fills a translator with the patterns a rule's message needs.
using RegisterFunc = std::function<Error(Translator&)>;

// Checks every field that declares rules; fields without rules are never
// looked at. Each field reports at most its first failing rule.
class Validator {
 public:
  // Names fields in failures (and so in messages); without one a field is
  // named by its field name.
  void RegisterDisplayNameFunc(DisplayNameFunc displayName) { displayName_ = std::move(displayName); }

  // Adds a rule's message to a translator: registerPatterns fills in the
  // patterns, message composes the text of a failure from them.
  Error RegisterTranslation(std::string rule, Translator& trans, const RegisterFunc& registerPatterns,
                            MessageFunc message) const;

  template <record::Described T>
  std::vector<Failure> Validate(const T& record) const {
    std::vector<Failure> failures;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(record::Describe<T>::fields)>>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (checkField<T, I>(record, failures), ...);
    }(std::make_index_sequence<count>{});
    return failures;
  }

 private:
  template <class T, std::size_t I>
  void checkField(const T& record, std::vector<Failure>& failures) const {
    constexpr auto field = std::get<I>(record::Describe<T>::fields);
    if constexpr (!field.rules.empty()) {
      using Member = std::remove_cvref_t<decltype(record.*field.member)>;
      constexpr bool isText = std::is_same_v<Member, std::string>;
      static_assert(isText || std::is_same_v<Member, std::vector<std::string>>,
                    "validation rules apply to text and text-list fields");
      static_assert(RulesAreKnown(field.rules, isText), "unknown validation rule or rule syntax");
      if (auto failed = FirstFailedRule(record.*field.member, field.rules)) {
        failures.push_back(
            makeFailure(record::Describe<T>::name, field.name, *failed, isText ? Kind::Text : Kind::List));
      }
    }
  }

  Failure makeFailure(std::string_view recordName, std::string_view fieldName, Rule rule, Kind kind) const;

  DisplayNameFunc displayName_;
};

}  // namespace platform::validate
