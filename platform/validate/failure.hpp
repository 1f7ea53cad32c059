#pragma once

#include <string>

namespace platform::validate {

// The kind of value a failed field holds.
enum class Kind { Text, List };

// One field that broke one of its rules.
struct Failure {
  std::string recordName;   // "ArticleForm"
  std::string fieldName;    // "Title"
  std::string displayName;  // the field's name in messages, "Название"
  std::string rule;         // "required", "max", "uri"
  std::string param;        // "255" for max=255, else empty
  Kind kind = Kind::Text;

  friend bool operator==(const Failure&, const Failure&) = default;
};

}  // namespace platform::validate
