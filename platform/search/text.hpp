#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Turning text into the words that the index keeps and the queries look for.
namespace platform::search {

// The text as valid UTF-8: every malformed byte sequence becomes U+FFFD and
// every control character a space, leading spaces and runs of spaces dropped,
// so that any bytes may be indexed, searched for and shown.
std::string CleanText(std::string_view text);

// The text of an HTML fragment: tags become spaces (inline ones such as <b>
// or <code> nothing), the contents of script and style elements are dropped
// and character references are decoded.
std::string StripMarkup(std::string_view html);

// One word of an analysed text: its index term and its bytes in the text.
struct Word {
  std::string term;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  friend bool operator==(const Word&, const Word&) = default;
};

// The words of a clean text, split at Unicode word boundaries (letters and
// numbers; punctuation and spaces are no words). Each term is case-folded,
// with ё as е, and stemmed: by the Russian stemmer when the word holds a
// Cyrillic letter, by the English one when it holds a Latin letter.
std::vector<Word> Analyze(std::string_view cleanText);

}  // namespace platform::search
