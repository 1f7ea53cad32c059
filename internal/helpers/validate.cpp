// Validation failures as the edit pages show them.

#include "internal/helpers/validate.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace helpers {

namespace {

// Upper-cases the first code point by the simple Unicode case mapping.
std::string capitalized(std::string text) {
  if (text.empty()) return text;
  int32_t length = static_cast<int32_t>(text.size());
  int32_t end = 0;
  UChar32 first = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), end, length, first);
  if (first < 0) return text;
  UChar32 upper = u_toupper(first);
  if (upper == first) return text;
  uint8_t encoded[U8_MAX_LENGTH];
  int32_t encodedLength = 0;
  U8_APPEND_UNSAFE(encoded, encodedLength, upper);  // a valid code point always fits
  text.replace(0, static_cast<std::size_t>(end), reinterpret_cast<const char*>(encoded),
               static_cast<std::size_t>(encodedLength));
  return text;
}

}  // namespace

std::map<std::string, std::string> FormatValidateErrors(const std::vector<platform::validate::Failure>& errors,
                                                        const platform::validate::Translator& trans) {
  std::map<std::string, std::string> formatted;
  for (const auto& failure : errors) {
    formatted.insert_or_assign(failure.recordName + "." + failure.fieldName, capitalized(trans.Translate(failure)));
  }
  return formatted;
}

}  // namespace helpers
