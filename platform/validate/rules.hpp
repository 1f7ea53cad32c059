#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The rule language of record declarations: a comma-separated list such as
// "required,max=255", applied in order until one fails.
namespace platform::validate {

struct Rule {
  std::string_view name;   // "required", "max", "uri", "slug"
  std::string_view param;  // "255" for max=255, else empty
};

// Splits "required,max=255" into its rules; calls f(rule) for each until f returns false.
template <class F>
constexpr void ForEachRule(std::string_view rules, F&& f) {
  if (rules.empty()) return;
  for (;;) {
    std::size_t comma = rules.find(',');
    std::string_view text = rules.substr(0, comma);
    std::size_t equals = text.find('=');
    Rule rule{text.substr(0, equals), equals == std::string_view::npos ? std::string_view{} : text.substr(equals + 1)};
    if (!f(rule) || comma == std::string_view::npos) return;
    rules = rules.substr(comma + 1);
  }
}

constexpr bool IsDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checked at compile time for every declaration: a rule the validator does
// not know, or one on a field it cannot apply to, is a mistake in the record.
constexpr bool RulesAreKnown(std::string_view rules, bool isText) {
  bool known = !rules.empty();
  ForEachRule(rules, [&](Rule rule) {
    known = (rule.name == "required" && rule.param.empty()) || (rule.name == "max" && IsDecimal(rule.param)) ||
            ((rule.name == "uri" || rule.name == "slug") && rule.param.empty() && isText);
    return known;
  });
  return known;
}

// Unicode code points in UTF-8 text; each byte of an ill-formed sequence counts as one.
std::size_t CountCodePoints(std::string_view text);

// Whether text reads as an HTTP request target once a "#fragment" is cut off:
// "*", an absolute path, or an absolute URI whose authority, if any, is a
// valid host with an optional numeric port.
bool IsRequestURI(std::string_view text);

// Whether text can stand as one path segment that links reach unescaped:
// ASCII letters, digits, "-", "_", ".", "~" only (the unreserved characters
// of RFC 3986), and neither "." nor "..", which a path would resolve away.
// The empty text passes; "required" is what refuses it.
bool IsSlug(std::string_view text);

// The first rule that the value breaks, or nothing when all hold.
std::optional<Rule> FirstFailedRule(std::string_view text, std::string_view rules);
std::optional<Rule> FirstFailedRule(const std::vector<std::string>& list, std::string_view rules);

}  // namespace platform::validate
