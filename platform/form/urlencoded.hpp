#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::form {

struct Pair {
  std::string key;
  std::string value;
};

// Percent-decoding with "+" as a space; a malformed escape fails with
// invalid URL escape "%zz".
Result<std::string> Unescape(std::string_view text);

// Calls f(rawKey, rawValue) for every "&"-separated pair of text, in order,
// still encoded; empty segments are skipped and a pair without "=" has an
// empty value.
template <class F>
void ForEachRawPair(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view segment = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (segment.empty()) continue;
    std::size_t equals = segment.find('=');
    f(segment.substr(0, equals), equals == std::string_view::npos ? std::string_view{} : segment.substr(equals + 1));
  }
}

// Every pair of a URL-encoded text, decoded, in order; the first malformed
// escape fails the whole text.
Result<std::vector<Pair>> ParseURLEncoded(std::string_view text);

}  // namespace platform::form
