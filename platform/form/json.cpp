/*
 * Turns a JSON object body into field values. The document is parsed whole first, then its members
 * are matched to targets by name, and each match is stored through the target's pointer according
 * to the type it points to. The first value of the wrong type ends the decoding with an error, and
 * fields stored before it keep their new values.
 */
#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/form/fields.hpp"
#include "platform/form/quote.hpp"
#include "platform/text/text.hpp"

namespace platform::form {

namespace {

namespace json = boost::json;

// Nesting deeper than any form needs is refused before it costs anything.
constexpr std::size_t maxDepth = 64;

std::string_view kindName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error typeError(const json::value& value, const Target& target) {
  return Error(fmt::format("json: cannot decode {} into field {}", kindName(value), Quote(target.name)));
}

// null leaves the field as it was, as an absent member does.
Error assign(const Target& target, const json::value& value) {
  if (value.is_null()) return {};
  if (auto* text = std::get_if<std::string*>(&target.member)) {
    if (!value.is_string()) return typeError(value, target);
    **text = std::string(value.get_string());
  } else if (auto* flag = std::get_if<bool*>(&target.member)) {
    if (!value.is_bool()) return typeError(value, target);
    **flag = value.get_bool();
  } else if (auto* number = std::get_if<std::int64_t*>(&target.member)) {
    // Boost.JSON holds an integer as uint64 when it is too large for int64, so 9223372036854775808
    // reaches the range check and is refused. A number written as 5.0 or 1e3 is a double and is
    // refused too.
    if (value.is_int64()) {
      **number = value.get_int64();
    } else if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      **number = static_cast<std::int64_t>(value.get_uint64());
    } else {
      return typeError(value, target);
    }
  } else {
    auto* list = std::get<std::vector<std::string>*>(target.member);
    if (!value.is_array()) return typeError(value, target);
    // Items are collected aside so that a wrong element, as in ["a", 1], leaves the old list
    // whole. A null element is an error here, unlike a null member.
    std::vector<std::string> items;
    items.reserve(value.get_array().size());
    for (const json::value& item : value.get_array()) {
      if (!item.is_string()) return typeError(item, target);
      items.emplace_back(item.get_string());
    }
    *list = std::move(items);
  }
  return {};
}

}  // namespace

Error DecodeJSON(std::string_view body, std::span<const Target> targets) {
  json::parse_options options;
  options.max_depth = maxDepth;
  // With an error code passed in, bad syntax is reported through ec instead of being thrown.
  boost::system::error_code ec;
  json::value document = json::parse(json::string_view(body.data(), body.size()), ec, {}, options);
  if (ec) return Error("json: " + ec.message());
  if (!document.is_object()) return Error(fmt::format("json: cannot decode {} into a form", kindName(document)));

  for (const auto& member : document.get_object()) {
    std::string_view name(member.key().data(), member.key().size());
    for (const Target& target : targets) {
      if (!text::EqualFold(target.name, name)) continue;
      if (Error err = assign(target, member.value())) return err;
      // The first target with a matching name takes the member.
      break;
    }
  }
  return {};
}

}  // namespace platform::form
