/*
 * Turns a request body into values for caller-supplied targets, and looks up single values in a
 * query or body. DecodeFields picks a decoder from the content type: URL-encoded and multipart
 * bodies become key-value pairs that AssignPairs writes to the targets, while JSON and XML go to
 * decoders of their own. Pairs are parsed in full before AssignPairs runs, so a malformed body of
 * these two kinds leaves the targets untouched, whereas a failed conversion does not undo the
 * other fields. FirstValue needs no targets and reports a problem as an absent value.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/form/fields.hpp"
#include "platform/form/form.hpp"
#include "platform/form/multipart.hpp"
#include "platform/form/quote.hpp"
#include "platform/text/text.hpp"

namespace platform::form {

namespace {

enum class BodyKind { URLEncoded, Multipart, JSON, XML };

// The media type decides; "application/vnd.x+json" counts as "application/json".
std::optional<BodyKind> bodyKindOf(std::string_view contentType) {
  std::string type = text::LowerAscii(contentType.substr(0, contentType.find(';')));
  type.erase(0, type.find_first_not_of(" \t"));
  std::size_t slash = type.find('/');
  std::size_t plus = type.find('+');
  // Drops what lies after the slash up to and including the plus: in "application/vnd.x+json" the
  // slash is at 11 and the plus at 17, so six characters go and "application/json" is left.
  if (slash != std::string::npos && plus != std::string::npos && slash < plus) type.erase(slash + 1, plus - slash);

  static constexpr std::array<std::pair<std::string_view, BodyKind>, 5> kinds{{
      {"application/x-www-form-urlencoded", BodyKind::URLEncoded},
      {"multipart/form-data", BodyKind::Multipart},
      {"application/json", BodyKind::JSON},
      {"text/xml", BodyKind::XML},
      {"application/xml", BodyKind::XML},
  }};
  // Matching by prefix tolerates text after the type, such as a space before the ";".
  for (const auto& [prefix, kind] : kinds) {
    if (type.starts_with(prefix)) return kind;
  }
  return std::nullopt;
}

// "tag[]" is "tag", "a[x]" is "a.x"; an unclosed bracket stays as it is.
std::string rewriteBrackets(std::string key) {
  std::size_t open = key.find('[');
  if (open == std::string::npos) return key;
  const std::string_view text = key;
  std::string out(text.substr(0, open));
  while (open != std::string::npos) {
    std::size_t close = text.find(']', open);
    if (close == std::string::npos) {
      out += text.substr(open);
      break;
    }
    // Empty brackets add nothing, so "a[]" becomes "a", while "a[x][y]" becomes "a.x.y".
    if (close > open + 1) {
      out += '.';
      out += text.substr(open + 1, close - open - 1);
    }
    std::size_t next = text.find('[', close);
    out += text.substr(close + 1, next == std::string::npos ? std::string::npos : next - close - 1);
    open = next;
  }
  return out;
}

// Converts value into a target that is not a list. Returns false and leaves the member as it was
// if the text does not fit. A list must be handled before this call, as std::get would throw for
// it. A text target moves the string out of value.
bool assignSingle(const Target& target, std::string& value) {
  if (auto* text = std::get_if<std::string*>(&target.member)) {
    **text = std::move(value);
    return true;
  }
  if (auto* flag = std::get_if<bool*>(&target.member)) {
    auto parsed = ParseBool(value);
    if (parsed) **flag = *parsed;
    return parsed.has_value();
  }
  auto* number = std::get<std::int64_t*>(target.member);
  if (value.empty()) {
    *number = 0;
    return true;
  }
  std::int64_t parsed = 0;
  // from_chars accepts no leading space or plus sign and reports overflow; the check of end
  // refuses trailing text such as "4x".
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc{} || end != value.data() + value.size()) return false;
  *number = parsed;
  return true;
}

// Names the first failed key and counts the others, so three keys end in "(and 2 other errors)".
// Without failed keys the result is the default Error, which callers read as success.
Error conversionError(const std::vector<std::string_view>& failedKeys) {
  if (failedKeys.empty()) return {};
  std::string text = "schema: error converting value for " + Quote(failedKeys.front());
  if (failedKeys.size() == 2) {
    text += " (and 1 other error)";
  } else if (failedKeys.size() > 2) {
    text += fmt::format(" (and {} other errors)", failedKeys.size() - 1);
  }
  return Error(std::move(text));
}

// The first occurrence of key in a URL-encoded text, when its value is not empty.
std::optional<std::string> firstEncodedValue(std::string_view encoded, std::string_view key) {
  std::optional<std::string> found;
  bool seen = false;
  ForEachRawPair(encoded, [&](std::string_view rawKey, std::string_view rawValue) {
    if (seen) return;
    auto decodedKey = Unescape(rawKey);
    if (!decodedKey || *decodedKey != key) return;
    // Set before the value is looked at: an empty or undecodable first value ends the search
    // instead of letting a later one in.
    seen = true;
    auto value = Unescape(rawValue);
    if (value && !value->empty()) found = std::move(*value);
  });
  return found;
}

std::optional<std::string> firstPartValue(std::string_view contentType, std::string_view body, std::string_view key) {
  auto parts = ParseMultipart(contentType, body);
  if (!parts) return std::nullopt;
  auto part = std::find_if(parts->begin(), parts->end(), [&](const Pair& p) { return p.key == key; });
  if (part == parts->end() || part->value.empty()) return std::nullopt;
  return std::move(part->value);
}

}  // namespace

// Accepts exactly these spellings, so "yes" and "tRUE" give nullopt; an empty text is false.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 7> yes{"on", "1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 7> no{"", "0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), text) != yes.end()) return true;
  if (std::find(no.begin(), no.end(), text) != no.end()) return false;
  return std::nullopt;
}

Error AssignPairs(std::vector<Pair> pairs, std::span<const Target> targets) {
  // A single-valued field takes the last value of its key. Keys are told
  // apart as posted, so a failure names the key the way the body spelled it.
  struct Latest {
    const Target* target;
    // Points into pairs, which must not be resized until the values are assigned.
    std::string* value;
    std::size_t position;
  };
  std::unordered_map<std::string, Latest> latest;
  std::vector<bool> listStarted(targets.size(), false);

  for (std::size_t position = 0; position < pairs.size(); ++position) {
    Pair& pair = pairs[position];
    pair.key = rewriteBrackets(std::move(pair.key));
    auto target =
        std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return text::EqualFold(t.key, pair.key); });
    if (target == targets.end()) continue;
    if (auto* list = std::get_if<std::vector<std::string>*>(&target->member)) {
      std::size_t index = static_cast<std::size_t>(target - targets.begin());
      // The old contents go when the first value for this list arrives, so a list whose key is
      // absent keeps them.
      if (!listStarted[index]) (*list)->clear();
      listStarted[index] = true;
      (*list)->push_back(std::move(pair.value));
    } else {
      // Replaces value and position together, so an earlier value under the same spelling is never
      // converted.
      latest.insert_or_assign(pair.key, Latest{&*target, &pair.value, position});
    }
  }

  // The map's own order is unspecified. Sorting by position makes "TITLE=a&title=b", two entries
  // for one target, end with "b", and makes the key named in an error predictable. The string
  // views refer to the keys in latest, which must stay unchanged from here on.
  std::vector<std::pair<std::string_view, Latest>> ordered(latest.begin(), latest.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.second.position < b.second.position; });
  std::vector<std::string_view> failedKeys;
  for (const auto& [key, last] : ordered) {
    if (!assignSingle(*last.target, *last.value)) failedKeys.push_back(key);
  }
  return conversionError(failedKeys);
}

Error DecodeFields(std::string_view contentType, std::string_view body, std::span<const Target> targets) {
  auto kind = bodyKindOf(contentType);
  if (!kind) return Error::Http(422, "Unprocessable Entity");
  switch (*kind) {
    case BodyKind::URLEncoded: {
      auto pairs = ParseURLEncoded(body);
      return pairs ? AssignPairs(std::move(*pairs), targets) : pairs.error();
    }
    case BodyKind::Multipart: {
      auto pairs = ParseMultipart(contentType, body);
      return pairs ? AssignPairs(std::move(*pairs), targets) : pairs.error();
    }
    case BodyKind::JSON: return DecodeJSON(body, targets);
    case BodyKind::XML: return DecodeXML(body, targets);
  }
  return Error::Http(422, "Unprocessable Entity");
}

std::optional<std::string> FirstValue(std::string_view query, std::string_view contentType, std::string_view body,
                                      std::string_view key) {
  if (auto value = firstEncodedValue(query, key)) return value;
  auto kind = bodyKindOf(contentType);
  // An empty kind equals neither value, so an unknown type falls through to nullopt, as JSON and
  // XML do.
  if (kind == BodyKind::URLEncoded) return firstEncodedValue(body, key);
  if (kind == BodyKind::Multipart) return firstPartValue(contentType, body, key);
  return std::nullopt;
}

}  // namespace platform::form
