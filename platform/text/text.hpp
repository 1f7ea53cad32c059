#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// The small text operations that protocol code needs everywhere. Case is
// ASCII only and never the locale's: header names, schemes, paths and
// element names fold the same way on every machine, and bytes of UTF-8
// stay as they are.
namespace platform::text {

// White space as the C locale's isspace sees it.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// Space and tab: the optional white space around HTTP header values.
inline constexpr std::string_view kBlank = " \t";

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerAscii(std::string_view text);
void LowerAsciiInPlace(std::string& text);

// True when a and b differ at most in the case of ASCII letters. Inline:
// header look-ups run it for every field of every request.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// True when text begins with prefix, ASCII letters compared without case.
constexpr bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return EqualFold(text.substr(0, prefix.size()), prefix);
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text without the characters of set at either end.
std::string_view Trim(std::string_view text, std::string_view set = kSpace);

}  // namespace platform::text
