#include "platform/view/escape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/text/text.hpp"

namespace platform::view::detail {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";       // percent-encoding
constexpr char kLowerHexDigits[] = "0123456789abcdef";  // JavaScript escapes

// A replacement held in a fixed number of bytes, so that it is written with
// one store of all of them, then the output moved on by its size.
struct StoredReplacement {
  static constexpr std::size_t kRoom = 8;
  std::array<char, kRoom> bytes{};
  std::uint8_t size = 0;
};

constexpr StoredReplacement Stored(std::string_view text) {
  StoredReplacement stored;
  std::copy(text.begin(), text.end(), stored.bytes.begin());
  stored.size = static_cast<std::uint8_t>(text.size());
  return stored;
}

constexpr StoredReplacement PercentEncoded(unsigned char c) {
  return Stored(std::string_view(std::array{'%', kHexDigits[c >> 4], kHexDigits[c & 0xF]}.data(), 3));
}

// What an escaping does with one byte: keeps it, or writes its replacement.
struct ByteRule {
  bool kept = true;
  StoredReplacement replacement;
};
using Rule = ByteRule (*)(unsigned char);

// Scanning looks for the bytes an escaping does not keep, sixteen at once:
// either by comparing with each of them (when they are few) or by testing
// the ranges of kept bytes. Bytes from `allKeptFrom` up are all kept, which
// decides most blocks of non-ASCII text with one comparison.
constexpr std::size_t kMaxListed = 8;
constexpr std::size_t kMaxRanges = 12;

struct Escaping {
  std::array<StoredReplacement, 256> table{};
  std::array<bool, 256> kept{};
  std::array<unsigned char, kMaxListed> listed{};  // the bytes not kept, when they are few
  std::size_t listedCount = 0;
  std::array<unsigned char, kMaxRanges> rangeLow{};  // else the kept ranges: low + [0, rangeSpan]
  std::array<unsigned char, kMaxRanges> rangeSpan{};
  std::size_t rangeCount = 0;  // more than kMaxRanges: not scannable
  unsigned allKeptFrom = 256;
  unsigned char keptByte = 0;  // pads a short last block
  std::size_t longest = 1;     // the longest replacement
  // JavaScript: U+2028 and U+2029 end a line inside a string literal, so
  // their three bytes are replaced whole; a lead byte 0xE2 otherwise stays.
  bool lineSeparators = false;
};

constexpr Escaping MakeEscaping(Rule rule, bool lineSeparators = false) {
  Escaping escaping{};
  escaping.lineSeparators = lineSeparators;
  std::size_t notKept = 0;
  for (unsigned c = 0; c < 256; ++c) {
    const ByteRule byte = rule(static_cast<unsigned char>(c));
    escaping.kept[c] = byte.kept && !(lineSeparators && c == 0xE2);
    escaping.table[c] = byte.replacement;
    escaping.longest = std::max<std::size_t>(escaping.longest, byte.replacement.size);
    if (escaping.kept[c]) {
      escaping.keptByte = static_cast<unsigned char>(c);
      continue;
    }
    escaping.allKeptFrom = c + 1;
    if (notKept < kMaxListed) escaping.listed[notKept] = static_cast<unsigned char>(c);
    ++notKept;
  }
  if (lineSeparators) escaping.longest = std::max<std::size_t>(escaping.longest, 6);
  if (notKept <= kMaxListed) {
    escaping.listedCount = notKept;
    return escaping;
  }
  for (unsigned c = 0; c < 256;) {
    if (!escaping.kept[c]) {
      ++c;
      continue;
    }
    unsigned last = c;
    while (last + 1 < 256 && escaping.kept[last + 1]) ++last;
    // Ranges that the quick test already covers need no test of their own.
    if (c < escaping.allKeptFrom || escaping.allKeptFrom > 0xFF) {
      if (escaping.rangeCount < kMaxRanges) {
        escaping.rangeLow[escaping.rangeCount] = static_cast<unsigned char>(c);
        escaping.rangeSpan[escaping.rangeCount] = static_cast<unsigned char>(last - c);
      }
      ++escaping.rangeCount;
    }
    c = last + 1;
  }
  return escaping;
}

constexpr ByteRule Replaced(std::string_view text) { return {false, Stored(text)}; }

constexpr ByteRule HtmlRule(unsigned char c) {
  switch (c) {
    case '&': return Replaced("&amp;");
    case '<': return Replaced("&lt;");
    case '>': return Replaced("&gt;");
    case '"': return Replaced("&#34;");
    case '\'': return Replaced("&#39;");
    case '\0': return Replaced("\xEF\xBF\xBD");
    default: return {};
  }
}

constexpr ByteRule UnquotedRule(unsigned char c) {
  switch (c) {
    case ' ': return Replaced("&#32;");
    case '\t': return Replaced("&#9;");
    case '\n': return Replaced("&#10;");
    case '\v': return Replaced("&#11;");
    case '\f': return Replaced("&#12;");
    case '\r': return Replaced("&#13;");
    case '=': return Replaced("&#61;");
    case '`': return Replaced("&#96;");
    default: return HtmlRule(c);
  }
}

constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Reserved characters keep their meaning in a normalised URL; ' ( ) are
// encoded nevertheless so that the URL can stand in any quoting.
constexpr bool KeptByNormaliser(unsigned char c) {
  constexpr std::string_view kept = "!#$&*+,/:;=?@[]%";
  return IsUnreserved(c) || kept.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr ByteRule NormaliserRule(unsigned char c) {
  return KeptByNormaliser(c) ? ByteRule{} : ByteRule{false, PercentEncoded(c)};
}

// In a quoted attribute, the kept bytes that HTML escaping replaces are
// written as their entities: a percent-encoding holds none of those bytes,
// so this one pass writes what percent-encoding and then HTML escaping would.
constexpr ByteRule NormaliserInQuotedAttrRule(unsigned char c) {
  return KeptByNormaliser(c) ? HtmlRule(c) : ByteRule{false, PercentEncoded(c)};
}

constexpr ByteRule QueryRule(unsigned char c) {
  return IsUnreserved(c) ? ByteRule{} : ByteRule{false, PercentEncoded(c)};
}

constexpr ByteRule JsStringRule(unsigned char c) {
  switch (c) {
    case '\\': return Replaced("\\\\");
    case '\n': return Replaced("\\n");
    case '\r': return Replaced("\\r");
    case '\t': return Replaced("\\t");
    case '/': return Replaced("\\/");
    default: break;
  }
  constexpr std::string_view kEncoded = "\"'`<>&$+=";
  if (c < 0x20 || c == 0x7F || kEncoded.find(static_cast<char>(c)) != std::string_view::npos) {
    return Replaced(
        std::string_view(std::array{'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]}.data(), 6));
  }
  return {};
}

// Only values made of these pass a style sheet's filter; they need no escaping.
constexpr ByteRule CssRule(unsigned char c) {
  const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '#' || c == '%' || c == '.' || c == ',' || c == '-';
  return {safe, {}};
}

constexpr Escaping kHtml = MakeEscaping(HtmlRule);
constexpr Escaping kUnquoted = MakeEscaping(UnquotedRule);
constexpr Escaping kNormaliser = MakeEscaping(NormaliserRule);
constexpr Escaping kNormaliserInQuotedAttr = MakeEscaping(NormaliserInQuotedAttrRule);
constexpr Escaping kQuery = MakeEscaping(QueryRule);
constexpr Escaping kJsString = MakeEscaping(JsStringRule, /*lineSeparators=*/true);
constexpr Escaping kCss = MakeEscaping(CssRule);
constexpr bool Scannable(const Escaping& e) {
  return e.rangeCount <= kMaxRanges && e.longest <= StoredReplacement::kRoom;
}
static_assert(Scannable(kHtml) && Scannable(kUnquoted) && Scannable(kNormaliser) &&
              Scannable(kNormaliserInQuotedAttr) && Scannable(kQuery) && Scannable(kJsString) && Scannable(kCss));

// Sixteen bytes compared at once (GCC's vector extension; SSE2 on x86-64).
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlockSize = sizeof(Block);

// The count bytes at `at`, fewer than a block, then filler up to a block.
// The bytes are moved with fixed-size copies (two overlapping ones for
// four to fifteen bytes), not a copy call of variable length.
Block PaddedBlock(const char* at, std::size_t count, unsigned char filler) {
  std::array<unsigned char, kBlockSize> bytes;
  bytes.fill(filler);
  if (count >= 8) {
    std::memcpy(bytes.data(), at, 8);
    std::memcpy(bytes.data() + count - 8, at + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(bytes.data(), at, 4);
    std::memcpy(bytes.data() + count - 4, at + count - 4, 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(at[i]);
  }
  Block block;
  std::memcpy(&block, bytes.data(), kBlockSize);
  return block;
}

Block LoadBlock(const char* at, const char* end, unsigned char filler) {
  if (end - at >= static_cast<std::ptrdiff_t>(kBlockSize)) {
    Block block;
    std::memcpy(&block, at, kBlockSize);
    return block;
  }
  return PaddedBlock(at, static_cast<std::size_t>(end - at), filler);
}

// One bit per byte of a comparison's result (all ones or all zeros), the
// first byte in memory as the lowest bit.
std::uint32_t BitsOf(Block hits) {
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(
      __builtin_ia32_pmovmskb128(reinterpret_cast<char __attribute__((vector_size(16)))>(hits)));
#else
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) bits |= static_cast<std::uint32_t>(hits[i] & 1) << i;
  return bits;
#endif
}

// A bit for each byte of block that the escaping does not keep.
template <const Escaping& kEscaping>
std::uint32_t NotKept(Block block) {
  if constexpr (kEscaping.listedCount > 0) {
    Block hits{};
    for (std::size_t i = 0; i < kEscaping.listedCount; ++i) {
      hits |= reinterpret_cast<Block>(block == kEscaping.listed[i]);
    }
    return BitsOf(hits);
  } else {
    Block kept{};
    if constexpr (kEscaping.allKeptFrom <= 0xFF) {
      kept = reinterpret_cast<Block>(block >= static_cast<unsigned char>(kEscaping.allKeptFrom));
      if (BitsOf(kept) == 0xFFFF) return 0;
    }
    for (std::size_t i = 0; i < kEscaping.rangeCount; ++i) {
      kept |= reinterpret_cast<Block>(static_cast<Block>(block - kEscaping.rangeLow[i]) <= kEscaping.rangeSpan[i]);
    }
    return BitsOf(kept) ^ 0xFFFF;
  }
}

// JavaScript's line separators at `at` (a byte 0xE2): written as escapes and
// `at` moved past them, or the byte kept as it stands.
void ReplaceLineSeparator(const char*& at, const char* end, char*& to) {
  const bool separator = end - at >= 3 && at[1] == '\x80' && (at[2] == '\xA8' || at[2] == '\xA9');
  if (!separator) {
    *to++ = *at++;
    return;
  }
  std::memcpy(to, at[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
  to += 6;
  at += 3;
}

// The room WriteReplacing needs: the longest possible result, with room to
// spare for the whole-block stores.
template <const Escaping& kEscaping>
std::size_t ReplacingRoom(std::string_view text) {
  return text.size() * kEscaping.longest + kBlockSize;
}

// Writes text at to with each byte the escaping does not keep replaced, in
// one pass of sixteen bytes a step, and returns the end of what it wrote.
// Each block is classified once; its kept runs are written with one
// whole-block store each (the output then moves on by the run's length) and
// each byte to replace with one store of its replacement.
template <const Escaping& kEscaping>
char* WriteReplacing(char* to, std::string_view text) {
  const char* at = text.data();
  const char* const end = at + text.size();
  // The block being written, then filler: a store from any offset of the
  // block reads only these bytes.
  std::array<unsigned char, 2 * kBlockSize> bytes;
  bytes.fill(kEscaping.keptByte);
  while (at < end) {
    const Block block = LoadBlock(at, end, kEscaping.keptByte);
    const std::size_t scanned = std::min(static_cast<std::size_t>(end - at), kBlockSize);
    std::uint32_t replace = NotKept<kEscaping>(block);  // the filler is kept
    if (!replace) {
      std::memcpy(to, &block, kBlockSize);
      to += scanned;
      at += scanned;
      continue;
    }
    std::memcpy(bytes.data(), &block, kBlockSize);
    std::size_t from = 0;  // the first byte of the block not yet written
    for (; replace; replace &= replace - 1) {
      const auto next = static_cast<std::size_t>(std::countr_zero(replace));
      std::memcpy(to, bytes.data() + from, kBlockSize);
      to += next - from;
      const unsigned char c = bytes[next];
      if constexpr (kEscaping.lineSeparators) {
        // A separator may reach into the next block: go on from behind it.
        if (c == 0xE2) {
          from = next;
          break;
        }
      }
      const StoredReplacement& replacement = kEscaping.table[c];
      std::memcpy(to, replacement.bytes.data(), StoredReplacement::kRoom);
      to += replacement.size;
      from = next + 1;
    }
    if constexpr (kEscaping.lineSeparators) {
      if (replace) {
        at += from;
        ReplaceLineSeparator(at, end, to);
        continue;
      }
    }
    std::memcpy(to, bytes.data() + from, kBlockSize);
    to += scanned - from;
    at += scanned;
  }
  return to;
}

// Appends text escaped, the output grown once for ReplacingRoom.
template <const Escaping& kEscaping>
void AppendReplacing(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + ReplacingRoom<kEscaping>(text), [&](char* buffer, std::size_t) {
    return static_cast<std::size_t>(WriteReplacing<kEscaping>(buffer + start, text) - buffer);
  });
}
template <const Escaping& kEscaping>
void AppendReplacing(Sink& out, std::string_view text) {
  out.Advance(WriteReplacing<kEscaping>(out.Room(ReplacingRoom<kEscaping>(text)), text));
}

// True when the escaping keeps every byte of text.
template <const Escaping& kEscaping>
bool KeepsAll(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); at += kBlockSize) {
    if (NotKept<kEscaping>(LoadBlock(text.data() + at, text.data() + text.size(), kEscaping.keptByte))) return false;
  }
  return true;
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) { AppendReplacing<kHtml>(out, text); }
void AppendHtmlEscaped(Sink& out, std::string_view text) { AppendReplacing<kHtml>(out, text); }

namespace {

template <class Out>
void UnquotedAttrEscaped(Out& out, std::string_view text) {
  if (text.empty()) {
    out.append(kUnsafe);
    return;
  }
  AppendReplacing<kUnquoted>(out, text);
}

}  // namespace

void AppendUnquotedAttrEscaped(std::string& out, std::string_view text) { UnquotedAttrEscaped(out, text); }
void AppendUnquotedAttrEscaped(Sink& out, std::string_view text) { UnquotedAttrEscaped(out, text); }

bool HasSafeScheme(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view beforeColon = text.substr(0, colon);
  // A colon after a path, query or fragment starts no scheme.
  if (beforeColon.find_first_of("/?#") != std::string_view::npos) return true;
  return text::EqualFold(beforeColon, "http") || text::EqualFold(beforeColon, "https") ||
         text::EqualFold(beforeColon, "mailto");
}

void AppendUrlNormalized(std::string& out, std::string_view text) { AppendReplacing<kNormaliser>(out, text); }
void AppendUrlNormalized(Sink& out, std::string_view text) { AppendReplacing<kNormaliser>(out, text); }

void AppendUrlNormalizedInQuotedAttr(std::string& out, std::string_view text) {
  AppendReplacing<kNormaliserInQuotedAttr>(out, text);
}
void AppendUrlNormalizedInQuotedAttr(Sink& out, std::string_view text) {
  AppendReplacing<kNormaliserInQuotedAttr>(out, text);
}

void AppendUrlQueryEscaped(std::string& out, std::string_view text) { AppendReplacing<kQuery>(out, text); }
void AppendUrlQueryEscaped(Sink& out, std::string_view text) { AppendReplacing<kQuery>(out, text); }

void AppendJsStringEscaped(std::string& out, std::string_view text) { AppendReplacing<kJsString>(out, text); }
void AppendJsStringEscaped(Sink& out, std::string_view text) { AppendReplacing<kJsString>(out, text); }

namespace {

template <class Out>
void JsQuoted(Out& out, std::string_view text) {
  out.append("\"");
  AppendJsStringEscaped(out, text);
  out.append("\"");
}

}  // namespace

void AppendJsQuoted(std::string& out, std::string_view text) { JsQuoted(out, text); }
void AppendJsQuoted(Sink& out, std::string_view text) { JsQuoted(out, text); }

void AppendCssFiltered(std::string& out, std::string_view text) { out.append(KeepsAll<kCss>(text) ? text : kUnsafe); }
void AppendCssFiltered(Sink& out, std::string_view text) { out.append(KeepsAll<kCss>(text) ? text : kUnsafe); }

}  // namespace platform::view::detail
