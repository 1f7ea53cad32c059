/*
 * Decides whether a form value keeps its rules, such as a length limit, a slug or a request URI.
 * FirstFailedRule passes a check for one rule to firstFailed, which goes through the rule string
 * and returns the rule that failed, or nullopt. The URI check works by cutting views: fragment,
 * scheme, query and authority come off in turn, and the remaining path has its escapes checked.
 */
#include "platform/validate/rules.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace platform::validate {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at the start of text, or 0.
std::size_t sequenceLength(std::string_view text) {
  // The text must not be empty, since its first byte is read at once; the loop in CountCodePoints
  // sees to that.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could begin only overlong forms, and bytes above 0xF4 only code points that are
  // too large.
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(i))) return 0;
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  unsigned char second = byte(1);
  // E0 9F BF, for example, would spell U+07FF in three bytes where two suffice, and ED A0 80 would
  // be the surrogate U+D800.
  if (lead == 0xE0 && second < 0xA0) return 0;
  if (lead == 0xED && second > 0x9F) return 0;
  if (lead == 0xF0 && second < 0x90) return 0;
  if (lead == 0xF4 && second > 0x8F) return 0;
  return length;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool percentEscapesWellFormed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must be inside the text: "%4" has i = 0 and size 2, so it fails here before any
    // read past the end.
    if (i + 2 >= text.size()) return false;
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool hasControlByte(std::string_view text) {
  for (char c : text) {
    // Unsigned, because UTF-8 bytes may be negative as char and would then pass for control bytes.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// Characters a registered name may hold beside letters and digits (RFC 3986
// unreserved and sub-delims); bytes of UTF-8 names are let through.
bool isHostChar(char c) {
  static constexpr std::string_view extra = "-._~!$&'()*+,;=";
  return isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80 || extra.find(c) != std::string_view::npos;
}

bool isUserinfoChar(char c) {
  static constexpr std::string_view extra = "-._~!$&'()*+,;=:%";
  return isAlpha(c) || isDigit(c) || extra.find(c) != std::string_view::npos;
}

// An empty port is accepted, so "host:" passes, and the number has no range check.
bool isOptionalPort(std::string_view port) {
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool isHost(std::string_view host) {
  if (host.starts_with('[')) {  // IP literal: "[v6]" or "[v6]:port"
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    for (char c : literal) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return false;
    }
    if (after.empty()) return true;
    return after.starts_with(':') && isOptionalPort(after.substr(1));
  }
  // The last colon starts the port. An earlier one stays in the name and fails isHostChar, as in
  // "a:b:80". An empty name passes.
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!isOptionalPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    // Only "%25" may appear escaped in a name.
    if (host[i] == '%') {
      if (host.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (!isHostChar(host[i])) {
      return false;
    }
  }
  return true;
}

bool isAuthority(std::string_view authority) {
  // Split at the last "@"; an earlier one is then among the user info, where it is not allowed.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!isUserinfoChar(c)) return false;
    }
    authority = authority.substr(at + 1);
  }
  return isHost(authority);
}

// The scheme before ":", when the text starts with one; empty otherwise.
// A ":" in first place is no scheme but an error, reported as nullopt.
std::optional<std::string_view> schemeOf(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // No scheme can begin this way, so the text is treated as having none, just as "/a:b" is,
      // where the "/" ends the search.
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      return text.substr(0, i);
    }
    return std::string_view{};
  }
  return std::string_view{};
}

}  // namespace

std::size_t CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    std::size_t length = sequenceLength(text);
    // A malformed byte counts as one and is skipped, so "a\xffb" counts 3 and the loop always
    // advances.
    text.remove_prefix(length == 0 ? 1 : length);
    ++count;
  }
  return count;
}

bool IsRequestURI(std::string_view text) {
  // Without a "#", find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('#'));
  if (text.empty() || hasControlByte(text)) return false;
  if (text == "*") return true;

  auto scheme = schemeOf(text);
  if (!scheme) return false;
  std::string_view rest = scheme->empty() ? text : text.substr(scheme->size() + 1);
  rest = rest.substr(0, rest.find('?'));  // the query is not examined

  if (!rest.starts_with('/')) return !scheme->empty();  // "mailto:x" is an opaque URI
  if (!scheme->empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (!isAuthority(rest.substr(0, slash))) return false;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return percentEscapesWellFormed(rest);
}

bool IsSlug(std::string_view text) {
  // Both would pass the character test below, since "." is an allowed mark. Empty text passes too,
  // so refusing it takes the "required" rule.
  if (text == "." || text == "..") return false;
  static constexpr std::string_view marks = "-_.~";
  return std::ranges::all_of(text, [](char c) { return isAlpha(c) || isDigit(c) || marks.find(c) != marks.npos; });
}

namespace {

std::size_t limitOf(std::string_view param) {
  std::size_t limit = 0;
  std::from_chars(param.data(), param.data() + param.size(), limit);  // checked at compile time
  return limit;
}

template <class Holds>
std::optional<Rule> firstFailed(std::string_view rules, Holds holds) {
  std::optional<Rule> failed;
  ForEachRule(rules, [&](Rule rule) {
    if (!holds(rule)) failed = rule;
    // False once a rule has failed, which asks ForEachRule to stop; a later failure would
    // otherwise overwrite this one.
    return !failed;
  });
  return failed;
}

}  // namespace

std::optional<Rule> FirstFailedRule(std::string_view text, std::string_view rules) {
  return firstFailed(rules, [&](Rule rule) {
    if (rule.name == "required") return !text.empty();
    // The limit is in code points, not bytes: "Название" counts 8, though it takes 16 bytes.
    if (rule.name == "max") return CountCodePoints(text) <= limitOf(rule.param);
    if (rule.name == "slug") return IsSlug(text);
    // Any other name is taken as the URI rule, which empty text fails even without "required".
    return IsRequestURI(text);
  });
}

std::optional<Rule> FirstFailedRule(const std::vector<std::string>& list, std::string_view rules) {
  return firstFailed(rules, [&](Rule rule) {
    if (rule.name == "required") return !list.empty();
    // For lists, every rule except "required" is read as a limit on the number of elements.
    return list.size() <= limitOf(rule.param);
  });
}

}  // namespace platform::validate
