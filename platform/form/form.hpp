#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/record/record.hpp"

// Decoding a request body into a described record.
namespace platform::form {

// One field that a body may fill.
struct Target {
  std::string_view name;  // the field name, matched by JSON members and XML elements
  std::string_view key;   // the form key, matched by URL-encoded and multipart keys
  std::variant<std::string*, bool*, std::int64_t*, std::vector<std::string>*> member;
};

// Fills the targets from the body by its content type: URL-encoded,
// multipart (text parts only), JSON or XML, vendor "+json"/"+xml" types
// included. Any other content type fails with 422 and fills nothing. Keys
// are matched without regard to case; keys that match nothing are ignored;
// fields whose key does not occur keep their values.
Error DecodeFields(std::string_view contentType, std::string_view body, std::span<const Target> targets);

// Fills record from the body. Only fields that declare a form key are ever
// filled, from any kind of body.
template <record::Described T>
Error Decode(std::string_view contentType, std::string_view body, T& record) {
  std::vector<Target> targets;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(record::Describe<T>::fields)>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto field = std::get<I>(record::Describe<T>::fields);
          if constexpr (!field.key.empty()) targets.push_back(Target{field.name, field.key, &(record.*field.member)});
        }(),
        ...);
  }(std::make_index_sequence<count>{});
  return DecodeFields(contentType, body, targets);
}

// The first non-empty value of key, looked up in the query string, then in a
// URL-encoded body, then in a multipart body. In each place only the first
// occurrence of the key (compared exactly) counts; an empty one passes the
// search on to the next place.
std::optional<std::string> FirstValue(std::string_view query, std::string_view contentType, std::string_view body,
                                      std::string_view key);

}  // namespace platform::form
