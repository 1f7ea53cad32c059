/*
 * Turns HTML into plain text, arbitrary bytes into valid UTF-8, and clean text into the stemmed
 * terms that indexing and queries share. For an HTML body StripMarkup comes before CleanText,
 * because it copies malformed bytes through and a decoded reference may be a control character.
 * Analyze comes last, and its byte offsets hold only for the very string it was given. The only
 * changing state that outlives a call is one Analyzer per thread, which holds the word iterator
 * and both stemmers.
 */
#include "platform/search/text.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <libstemmer.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "platform/text/text.hpp"

namespace platform::search {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The macro checks neither room nor value. The buffer fits the longest sequence, and both callers
// put U+FFFD in place of anything that is not a scalar value.
void AppendUTF8(std::string& out, UChar32 c) {
  std::array<char, U8_MAX_LENGTH> bytes{};
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes.data(), length, c);  // c is always a scalar value here
  out.append(bytes.data(), static_cast<std::size_t>(length));
}

// Word breaking and stemming keep state, so each thread has its own.
class Analyzer {
 public:
  Analyzer() {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the splitting independent of the machine's settings. If creation
    // fails, words_ stays null and Split finds no words.
    words_.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) words_.reset();
  }
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  std::vector<Word> Split(std::string_view text) {
    std::vector<Word> found;
    if (!words_ || text.empty()) return found;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return found;
    // UTF-8 text gives byte offsets as the iterator's positions.
    words_->setText(utext, status);
    if (U_SUCCESS(status)) {
      std::int32_t begin = words_->first();
      for (std::int32_t end = words_->next(); end != icu::BreakIterator::DONE; begin = end, end = words_->next()) {
        // The status describes the piece that ends at the boundary just reached; values below
        // UBRK_WORD_NUMBER mean spaces and punctuation. In "go, sql" only [0, 2) and [4, 7) are
        // kept. The loop header still moves begin on after a skip.
        if (words_->getRuleStatus() < UBRK_WORD_NUMBER) continue;
        const auto from = static_cast<std::uint32_t>(begin);
        const auto to = static_cast<std::uint32_t>(end);
        found.push_back(Word{Term(text.substr(from, to - from)), from, to});
      }
    }
    // The iterator lives on in its thread while the bytes belong to the caller, so it is turned
    // away from them before utext is closed. It must be given new text before its next use, as
    // each Split does.
    words_->setText(icu::UnicodeString());
    utext_close(utext);
    return found;
  }

 private:
  struct StemmerDeleter {
    void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
  };
  using Stemmer = std::unique_ptr<sb_stemmer, StemmerDeleter>;

  std::string Term(std::string_view word) {
    icu::UnicodeString folded =
        icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())));
    // Folding comes first, so a capital Ё has already become ё and one replacement covers both.
    folded.foldCase().findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x0451)),
                                     icu::UnicodeString(static_cast<UChar32>(0x0435)));
    std::string term;
    folded.toUTF8String(term);
    sb_stemmer* stemmer = StemmerFor(folded);
    // Words with neither Cyrillic nor Latin letters, such as "2024", stay as folded, and so do
    // words whose stemmer could not be created.
    if (!stemmer) return term;
    const sb_symbol* stem =
        sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(term.data()), static_cast<int>(term.size()));
    if (!stem) return term;  // out of memory: the unstemmed word still finds itself
    // The stem lies in the stemmer's own buffer, which its next call overwrites, so it is copied
    // out here. The length is that of the latest stem and must be read after stemming.
    return std::string(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
  }

  sb_stemmer* StemmerFor(const icu::UnicodeString& word) {
    bool latin = false;
    for (std::int32_t i = 0; i < word.length(); i = word.moveIndex32(i, 1)) {
      UErrorCode status = U_ZERO_ERROR;
      const UScriptCode script = uscript_getScript(word.char32At(i), &status);
      // One Cyrillic letter decides at once, wherever it stands. A Latin one is only noted, since
      // a Cyrillic letter may still follow.
      if (script == USCRIPT_CYRILLIC) return russian_.get();
      latin = latin || script == USCRIPT_LATIN;
    }
    return latin ? english_.get() : nullptr;
  }

  std::unique_ptr<icu::BreakIterator> words_;
  Stemmer russian_{sb_stemmer_new("russian", "UTF_8")};
  Stemmer english_{sb_stemmer_new("english", "UTF_8")};
};

// The character that a reference names (without "&" and ";"), if it is one we know.
std::optional<UChar32> CharacterReference(std::string_view name) {
  // A named no-break space becomes a plain one, so that CleanText can merge it with its
  // neighbours.
  static constexpr std::array<std::pair<std::string_view, UChar32>, 8> kNamed{{
      {"amp", '&'},
      {"lt", '<'},
      {"gt", '>'},
      {"quot", '"'},
      {"apos", '\''},
      {"nbsp", ' '},
      {"laquo", 0x00AB},
      {"raquo", 0x00BB},
  }};
  for (const auto& [known, c] : kNamed) {
    if (name == known) return c;
  }
  // Eight characters fit the largest references, "#x10FFFF" and "#1114111". They also leave at
  // most seven decimal or six hex digits, so c cannot overflow below.
  if (name.size() < 2 || name.size() > 8 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  UChar32 c = 0;
  for (const char digit : name.substr(hex ? 2 : 1)) {
    const int value = hex ? text::HexDigitValue(digit) : digit >= '0' && digit <= '9' ? digit - '0' : -1;
    if (value < 0) return std::nullopt;
    c = c * (hex ? 16 : 10) + value;
  }
  // Keeps AppendUTF8's precondition: "#xD800", a surrogate, gives U+FFFD, while "#x41" gives 4 *
  // 16 + 1 = 65, "A".
  if (c == 0 || c > 0x10FFFF || U_IS_SURROGATE(c)) return kReplacement;
  return c;
}

bool StartsWithTag(std::string_view text, std::string_view name) {
  if (!text::StartsWithFold(text, name)) return false;
  // The name must end here, or "br" would pass for "b" and "scripts" for "script".
  return text.size() == name.size() || !u_isalnum(static_cast<unsigned char>(text[name.size()]));
}

// Phrasing elements sit inside a line of text: "<code>f()</code>." stays one
// stretch of text, while any other tag separates words.
bool IsInlineTag(std::string_view tag) {
  if (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
  static constexpr std::array<std::string_view, 18> kInline = {"a",     "abbr", "b",      "cite", "code", "em",
                                                               "i",     "kbd",  "mark",   "q",    "s",    "samp",
                                                               "small", "span", "strong", "sub",  "sup",  "u"};
  return std::ranges::any_of(kInline, [&](std::string_view name) { return StartsWithTag(tag, name); });
}

}  // namespace

std::string CleanText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // Must come before the next test, which would otherwise turn the negative value of a malformed
    // sequence into a space.
    if (c < 0) c = kReplacement;
    // Control characters become spaces before runs are merged, so "a\r\nb" gives "a b". One
    // trailing space may remain.
    if (c < 0x20 || c == 0x7F) c = ' ';
    if (c == ' ' && (clean.empty() || clean.back() == ' ')) continue;  // runs of spaces count as one
    AppendUTF8(clean, c);
  }
  return clean;
}

std::string StripMarkup(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const std::size_t close = html.find('>', i);
      if (close == std::string_view::npos) break;  // a tag cut off at the end shows nothing
      const std::string_view tag = html.substr(i + 1, close - i - 1);
      i = close + 1;
      if (!IsInlineTag(tag)) text += ' ';
      // Contents of these elements are skipped up to "</" and the same name, so a "<p>" in a
      // script is not taken for a tag. Without a closing tag the rest of the input is dropped. A
      // closing tag starts with "/" and so never begins a skip.
      for (const std::string_view raw : {std::string_view("script"), std::string_view("style")}) {
        if (!StartsWithTag(tag, raw)) continue;
        std::size_t found = i;
        while ((found = html.find("</", found)) != std::string_view::npos &&
               !StartsWithTag(html.substr(found + 2), raw)) {
          found += 2;
        }
        i = found == std::string_view::npos ? html.size() : html.find('>', found);
        i = i == std::string_view::npos ? html.size() : i + 1;
      }
      continue;
    }
    if (c == '&') {
      const std::size_t semicolon = html.find(';', i);
      // Nine bytes from "&" to ";" leave a name of at most eight, the limit in CharacterReference.
      // Anything not recognised falls through, and its "&" is copied as text.
      if (semicolon != std::string_view::npos && semicolon - i <= 9) {
        if (const auto named = CharacterReference(html.substr(i + 1, semicolon - i - 1))) {
          // The decoded character is not scanned again, so "&lt;b&gt;" stays visible as "<b>".
          AppendUTF8(text, *named);
          i = semicolon + 1;
          continue;
        }
      }
    }
    text += c;
    ++i;
  }
  return text;
}

std::vector<Word> Analyze(std::string_view cleanText) {
  // Built on a thread's first call and reused until the thread ends, so calls need no lock.
  thread_local Analyzer analyzer;
  return analyzer.Split(cleanText);
}

}  // namespace platform::search
