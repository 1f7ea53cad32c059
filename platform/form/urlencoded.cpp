/*
 * Decodes URL-encoded text into pairs. Splitting comes before unescaping, so %26 in a value
 * becomes a literal "&" and does not start a new pair.
 */
#include "platform/form/urlencoded.hpp"

#include "platform/form/quote.hpp"
#include "platform/text/text.hpp"

namespace platform::form {

Result<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // An escape cut short by the end of the text counts as a bad digit. For "%41" the digits
      // give 4 * 16 + 1 = 65, the letter A.
      int high = i + 1 < text.size() ? text::HexDigitValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? text::HexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return Fail(Error("invalid URL escape " + Quote(text.substr(i, 3))));
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

Result<std::vector<Pair>> ParseURLEncoded(std::string_view text) {
  std::vector<Pair> pairs;
  Error failure;
  ForEachRawPair(text, [&](std::string_view rawKey, std::string_view rawValue) {
    // ForEachRawPair cannot be stopped, so the remaining pairs are passed over and the first
    // failure is kept.
    if (failure) return;
    auto key = Unescape(rawKey);
    auto value = key ? Unescape(rawValue) : key;
    if (!key || !value) {
      failure = key ? value.error() : key.error();
      return;
    }
    pairs.push_back(Pair{std::move(*key), std::move(*value)});
  });
  if (failure) return Fail(failure);
  return pairs;
}

}  // namespace platform::form
