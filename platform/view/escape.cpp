#include "platform/view/escape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/text/text.hpp"

namespace platform::view::detail {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";       // percent-encoding
constexpr char kLowerHexDigits[] = "0123456789abcdef";  // JavaScript escapes

// The widest block a kernel scans and stores at once.
constexpr std::size_t kWidestBlock = 32;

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

// The 32-byte kernel classifies each byte with table look-ups by its low
// and its high four bits. When the bytes not kept are ASCII with no two
// alike in their low four bits (HTML's), one table of them by low bits is
// enough: a byte is not kept when it equals its entry (0x80, which no ASCII
// byte equals, where there is none; the look-up gives 0 for a byte from 0x80
// up). Else a byte is not kept when its two entries share a bit: each bit
// stands for one set of low nibbles, not kept after the high nibbles whose
// entry holds it, and eight bits are enough for every escaping here.
struct Lookup {
  bool lowOnly = true;
  std::array<unsigned char, 16> low{};
  std::array<unsigned char, 16> high{};
  bool highBytesKept = true;  // the look-up by the whole byte then suffices
  bool exact = false;         // the look-up finds exactly the bytes not kept
};

// What the look-up finds for byte c, as the kernel computes it.
constexpr bool LookedUp(const Lookup& lookup, unsigned char c) {
  if (lookup.lowOnly) return c < 0x80 && lookup.low[c & 0xF] == c;
  const unsigned char low = lookup.highBytesKept && c >= 0x80 ? 0 : lookup.low[c & 0xF];
  return (low & lookup.high[c >> 4]) != 0;
}

constexpr Lookup MakeLookup(const std::array<bool, 256>& kept) {
  Lookup lookup;
  lookup.low.fill(0x80);
  for (unsigned c = 0; c < 256; ++c) {
    if (kept[c]) continue;
    if (c >= 0x80 || lookup.low[c & 0xF] != 0x80) lookup.lowOnly = false;
    lookup.low[c & 0xF] = static_cast<unsigned char>(c);
  }
  if (!lookup.lowOnly) {
    lookup.low.fill(0);
    std::array<unsigned, 8> sets{};  // the sets of low nibbles not kept, as bit masks
    std::size_t setCount = 0;
    for (unsigned high = 0; high < 16; ++high) {
      unsigned set = 0;
      for (unsigned low = 0; low < 16; ++low) set |= kept[high << 4 | low] ? 0 : 1U << low;
      if (high >= 8 && set != 0) lookup.highBytesKept = false;
      if (set == 0) continue;
      std::size_t bit = 0;
      while (bit < setCount && sets[bit] != set) ++bit;
      if (bit == sets.size()) return lookup;  // not exact
      if (bit == setCount) sets[setCount++] = set;
      lookup.high[high] |= static_cast<unsigned char>(1U << bit);
      for (unsigned low = 0; low < 16; ++low) {
        if (set >> low & 1) lookup.low[low] |= static_cast<unsigned char>(1U << bit);
      }
    }
  }
  lookup.exact = true;
  for (unsigned c = 0; c < 256; ++c)
    lookup.exact = lookup.exact && LookedUp(lookup, static_cast<unsigned char>(c)) != kept[c];
  return lookup;
}

// The 16-byte kernel looks for the bytes an escaping does not keep either by
// comparing with each of them (when they are few) or by testing the ranges
// of kept bytes. Bytes from `allKeptFrom` up are all kept, which decides
// most blocks of non-ASCII text with one comparison.
constexpr std::size_t kMaxListed = 8;
constexpr std::size_t kMaxRanges = 12;

struct Escaping {
  // Each byte's replacement, and what it adds to the output beyond the byte
  // it replaces: two tables, each looked up with one load.
  std::array<std::array<char, StoredReplacement::kRoom>, 256> replacement{};
  std::array<std::int8_t, 256> growth{};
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
  Lookup lookup;
};

constexpr Escaping MakeEscaping(Rule rule, bool lineSeparators = false) {
  Escaping escaping{};
  escaping.lineSeparators = lineSeparators;
  std::size_t notKept = 0;
  for (unsigned c = 0; c < 256; ++c) {
    const ByteRule byte = rule(static_cast<unsigned char>(c));
    escaping.kept[c] = byte.kept && !(lineSeparators && c == 0xE2);
    escaping.replacement[c] = byte.replacement.bytes;
    escaping.growth[c] = static_cast<std::int8_t>(byte.replacement.size - 1);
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
  escaping.lookup = MakeLookup(escaping.kept);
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
  return e.rangeCount <= kMaxRanges && e.longest <= StoredReplacement::kRoom && e.lookup.exact;
}
static_assert(Scannable(kHtml) && Scannable(kUnquoted) && Scannable(kNormaliser) &&
              Scannable(kNormaliserInQuotedAttr) && Scannable(kQuery) && Scannable(kJsString) && Scannable(kCss));

// Sixteen bytes a step (GCC's vector extension; SSE2 on x86-64).
struct Sse2 {
  using Block = unsigned char __attribute__((vector_size(16)));
  static constexpr std::size_t kWidth = sizeof(Block);

  static void Copy(void* to, const void* from) { std::memcpy(to, from, kWidth); }

  // One bit per byte of a comparison's result (all ones or all zeros), the
  // first byte in memory as the lowest bit.
  static std::uint32_t BitsOf(Block hits) {
#if defined(__SSE2__)
    return static_cast<std::uint32_t>(
        __builtin_ia32_pmovmskb128(reinterpret_cast<char __attribute__((vector_size(16)))>(hits)));
#else
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < kWidth; ++i) bits |= static_cast<std::uint32_t>(hits[i] & 1) << i;
    return bits;
#endif
  }

  // A bit for each byte of the block at `at` that the escaping does not keep.
  template <const Escaping& kEscaping>
  static std::uint32_t NotKept(const unsigned char* at) {
    Block block;
    std::memcpy(&block, at, kWidth);
    return NotKeptIn<kEscaping>(block);
  }

  // The same for a block of x's eight bytes, then y's.
  template <const Escaping& kEscaping>
  static std::uint32_t NotKeptInWords(std::uint64_t x, std::uint64_t y) {
    using Words = std::uint64_t __attribute__((vector_size(16)));
    return NotKeptIn<kEscaping>(reinterpret_cast<Block>(Words{x, y}));
  }

  // Each byte compared with those not kept when they are few, else tested
  // against the ranges of kept bytes.
  template <const Escaping& kEscaping>
  static std::uint32_t NotKeptIn(Block block) {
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
};

#if defined(__x86_64__)
// Thirty-two bytes a step, each byte classified by table look-ups (see
// Lookup). Only called where the CPU has AVX2.
struct Avx2 {
  static constexpr std::size_t kWidth = 32;

  // A copy of 32 bytes as one load and one store (a copy call that the
  // compiler expands splits them in two for CPUs of long ago).
  [[gnu::target("avx2")]] static void Copy(void* to, const void* from) {
    _mm256_storeu_si256(static_cast<__m256i*>(to), _mm256_loadu_si256(static_cast<const __m256i*>(from)));
  }

  [[gnu::target("avx2")]] static __m256i Table(const std::array<unsigned char, 16>& entries) {
    __m128i half;
    std::memcpy(&half, entries.data(), sizeof(half));
    return _mm256_broadcastsi128_si256(half);
  }

  template <const Escaping& kEscaping>
  [[gnu::target("avx2")]] static std::uint32_t NotKept(const unsigned char* at) {
    __m256i block;
    std::memcpy(&block, at, sizeof(block));
    return NotKeptIn<kEscaping>(block);
  }
  // For a block of x's eight bytes, then y's (the upper half is never looked at).
  template <const Escaping& kEscaping>
  [[gnu::target("avx2")]] static std::uint32_t NotKeptInWords(std::uint64_t x, std::uint64_t y) {
    return NotKeptIn<kEscaping>(
        _mm256_zextsi128_si256(_mm_set_epi64x(static_cast<long long>(y), static_cast<long long>(x))));
  }
  // For a block of the 16 bytes at first, then the 16 at second.
  template <const Escaping& kEscaping>
  [[gnu::target("avx2")]] static std::uint32_t NotKeptInHalves(const char* first, const char* second) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second));
    return NotKeptIn<kEscaping>(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1));
  }

  template <const Escaping& kEscaping>
  [[gnu::target("avx2")]] static std::uint32_t NotKeptIn(__m256i block) {
    constexpr Lookup lookup = kEscaping.lookup;
    if constexpr (lookup.lowOnly) {
      const __m256i listed = _mm256_shuffle_epi8(Table(lookup.low), block);
      return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(listed, block)));
    } else {
      const __m256i lowNibbles = _mm256_set1_epi8(0x0F);
      // A byte from 0x80 up reads 0 from the table, which is right when all of them are kept.
      const __m256i lowIndex = lookup.highBytesKept ? block : _mm256_and_si256(block, lowNibbles);
      const __m256i highIndex = _mm256_and_si256(_mm256_srli_epi16(block, 4), lowNibbles);
      const __m256i shared = _mm256_and_si256(_mm256_shuffle_epi8(Table(lookup.low), lowIndex),
                                              _mm256_shuffle_epi8(Table(lookup.high), highIndex));
      // Adding 0x7F with saturation sets the top bit of each byte that is not 0.
      return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_adds_epu8(shared, _mm256_set1_epi8(0x7F))));
    }
  }
};
#endif

// The `count` bytes at `at`, fewer than kWidth, copied to `into` with
// fixed-size copies (two overlapping ones from four bytes up), not a copy
// call of variable length.
template <std::size_t kWidth>
void CopyShort(void* into, const char* at, std::size_t count) {
  if constexpr (kWidth > 4) {
    constexpr std::size_t kHalf = kWidth / 2;
    if (count >= kHalf) {
      std::memcpy(into, at, kHalf);
      std::memcpy(static_cast<char*>(into) + count - kHalf, at + count - kHalf, kHalf);
      return;
    }
    CopyShort<kHalf>(into, at, count);
  } else if (count > 0) {
    auto* const bytes = static_cast<char*>(into);
    bytes[0] = at[0];
    bytes[count / 2] = at[count / 2];
    bytes[count - 1] = at[count - 1];
  }
}

// The bytes of a text shorter than a block, at `at`, classified in a register
// without reading past them: its first and its last h bytes side by side (h a
// power of two, left < 2h, so the two meet or overlap), the bits then moved
// to the bytes' offsets; below four bytes, the first, middle and last byte.
template <class Kernel, const Escaping& kEscaping>
std::uint32_t NotKeptInShort(const char* at, std::size_t left) {
  const auto spread = [left](std::uint32_t bits, std::size_t h) {
    const std::uint32_t half = (std::uint32_t{1} << h) - 1;
    return (bits & half) | (bits >> h & half) << (left - h);
  };
  const auto load = [](auto word, const char* from) {
    std::memcpy(&word, from, sizeof(word));
    return std::uint64_t{word};
  };
  if constexpr (Kernel::kWidth >= 32) {
    if (left >= 16) return spread(Kernel::template NotKeptInHalves<kEscaping>(at, at + left - 16), 16);
  }
  if (left >= 8) {
    return spread(
        Kernel::template NotKeptInWords<kEscaping>(load(std::uint64_t{}, at), load(std::uint64_t{}, at + left - 8)), 8);
  }
  if (left >= 4) {
    const std::uint64_t word = load(std::uint32_t{}, at) | load(std::uint32_t{}, at + left - 4) << 32;
    return spread(Kernel::template NotKeptInWords<kEscaping>(word, 0), 4);
  }
  const auto byte = [at](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(at[i])}; };
  const std::uint32_t bits =
      Kernel::template NotKeptInWords<kEscaping>(byte(0) | byte(left / 2) << 8 | byte(left - 1) << 16, 0);
  return (bits & 1) | (bits >> 1 & 1) << (left / 2) | (bits >> 2 & 1) << (left - 1);
}

// Room for a block near a text's end, from any offset of which whole-block
// stores copy runs: its bytes, then kept bytes, which such a store reads past
// them. Filled only for a block that needs it.
template <class Kernel, const Escaping& kEscaping>
class Scratch {
 public:
  // A copy of the whole block at `block`.
  const unsigned char* Holding(const char* block) {
    Kernel::Copy(bytes_.data(), block);
    std::memset(bytes_.data() + kWidth, kEscaping.keptByte, kWidth);
    return bytes_.data();
  }
  // A copy of the count bytes at `at`, fewer than a block.
  const unsigned char* HoldingShort(const char* at, std::size_t count) {
    std::memset(bytes_.data(), kEscaping.keptByte, bytes_.size());
    CopyShort<kWidth>(bytes_.data(), at, count);
    return bytes_.data();
  }

 private:
  static constexpr std::size_t kWidth = Kernel::kWidth;
  std::array<unsigned char, 2 * kWidth> bytes_;
};

// Writes bytes[from, stop) of a block with each byte that notKept marks
// replaced: each kept run with one whole-block store, each replacement with
// one store of its room. Returns where it stopped: stop, or a JavaScript line
// separator's first byte.
template <class Kernel, const Escaping& kEscaping>
std::size_t WriteBlock(char*& to, const unsigned char* bytes, std::size_t from, std::size_t stop,
                       std::uint32_t notKept) {
  // Where byte 0 of the block would go, so that byte i of the run goes to
  // out + i; never before the output's start, as each byte passed wrote one
  // or more.
  char* out = to - from;
  for (; notKept != 0; notKept &= notKept - 1) {
    const auto next = static_cast<std::size_t>(std::countr_zero(notKept));
    Kernel::Copy(out + from, bytes + from);
    const unsigned char c = bytes[next];
    // A separator may reach into the next block: the caller goes on from it.
    if constexpr (kEscaping.lineSeparators) {
      if (c == 0xE2) {
        to = out + next;
        return next;
      }
    }
    std::memcpy(out + next, kEscaping.replacement[c].data(), StoredReplacement::kRoom);
    out += kEscaping.growth[c];
    from = next + 1;
  }
  Kernel::Copy(out + from, bytes + from);
  to = out + stop;
  return stop;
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

// The bits for the bytes from `at` to the end of text, fewer than a block
// of a text of one or more, that the escaping does not keep, the lowest for
// `at`: classified where the text's last block stands.
template <class Kernel, const Escaping& kEscaping>
std::uint32_t NotKeptInRest(std::string_view text, const char* at) {
  constexpr std::size_t kWidth = Kernel::kWidth;
  const auto left = static_cast<std::size_t>(text.data() + text.size() - at);
  const auto* const last = reinterpret_cast<const unsigned char*>(text.data() + text.size() - kWidth);
  return Kernel::template NotKept<kEscaping>(last) >> (kWidth - left);
}

// Copies the rest of text from `at`, fewer than a block, that the escaping
// keeps whole, and returns the end of what it wrote. With `mirrored` (the
// block written last is the text's block before `at` as it stands) the
// text's last block is stored over its end.
template <class Kernel>
char* CopyRest(char* to, std::string_view text, const char* at, bool mirrored) {
  constexpr std::size_t kWidth = Kernel::kWidth;
  const char* const end = text.data() + text.size();
  const auto left = static_cast<std::size_t>(end - at);
  if (mirrored) Kernel::Copy(to + left - kWidth, end - kWidth);
  else CopyShort<kWidth>(to, at, left);
  return to + left;
}

// Writes a text shorter than a block, of which notKept marks the bytes to
// replace, at `to` as EscapeFrom does: from a copy in the scratch.
template <class Kernel, const Escaping& kEscaping>
char* EscapeShort(char* to, std::string_view text, std::uint32_t notKept) {
  const char* at = text.data();
  const char* const end = at + text.size();
  Scratch<Kernel, kEscaping> scratch;
  for (;;) {
    const auto left = static_cast<std::size_t>(end - at);
    const std::size_t stopped = WriteBlock<Kernel, kEscaping>(to, scratch.HoldingShort(at, left), 0, left, notKept);
    if (stopped == left) return to;
    // A JavaScript line separator: the bytes after it are classified anew.
    at += stopped;
    ReplaceLineSeparator(at, end, to);
    if (at == end) return to;
    notKept = NotKeptInShort<Kernel, kEscaping>(at, static_cast<std::size_t>(end - at));
  }
}

// Copies the blocks of text from `at` on that the escaping keeps whole, and
// the rest after them when it keeps that too, moving `to` and `at` past
// them; returns the bits of the first block (or rest) that needs
// replacements, as NotKept or NotKeptInRest give them, or 0 at the text's
// end. The text is a block or more.
template <class Kernel, const Escaping& kEscaping>
std::uint32_t CopyKept(char*& to, std::string_view text, const char*& at) {
  constexpr std::size_t kWidth = Kernel::kWidth;
  const char* const end = text.data() + text.size();
  bool mirrored = false;  // as CopyRest takes it
  for (; end - at >= static_cast<std::ptrdiff_t>(kWidth); at += kWidth, to += kWidth) {
    const std::uint32_t notKept = Kernel::template NotKept<kEscaping>(reinterpret_cast<const unsigned char*>(at));
    if (notKept != 0) return notKept;
    Kernel::Copy(to, at);
    mirrored = true;
  }
  if (at == end) return 0;
  const std::uint32_t notKept = NotKeptInRest<Kernel, kEscaping>(text, at);
  if (notKept != 0) return notKept;
  to = CopyRest<Kernel>(to, text, at, mirrored);
  at = end;
  return 0;
}

// Writes text, of a block or more, from `at` on at `to` with each byte the
// escaping does not keep replaced, and returns the end of what it wrote; the
// block at `at` (or the rest, when less is left) needs the replacements that
// notKept marks. Such a block is written by WriteBlock, from the scratch when
// the text ends within a block after it; the clean blocks after it are copied
// by CopyKept. `to` has the room that its Pass asks for.
template <class Kernel, const Escaping& kEscaping>
char* EscapeFrom(char* to, std::string_view text, const char* at, std::uint32_t notKept) {
  constexpr std::size_t kWidth = Kernel::kWidth;
  const char* const end = text.data() + text.size();
  Scratch<Kernel, kEscaping> scratch;
  do {
    const auto left = static_cast<std::size_t>(end - at);
    std::size_t stopped = 0;
    if (left >= kWidth) {
      // Runs are copied from the text itself while a whole block follows
      // this one, else from the scratch copy.
      const auto* bytes = reinterpret_cast<const unsigned char*>(at);
      if (left < 2 * kWidth) bytes = scratch.Holding(at);
      stopped = WriteBlock<Kernel, kEscaping>(to, bytes, 0, kWidth, notKept);
      at += stopped;
    } else {
      // The text's last block, of which the bytes from `from` are left.
      const char* const last = end - kWidth;
      const std::size_t from = kWidth - left;
      stopped = WriteBlock<Kernel, kEscaping>(to, scratch.Holding(last), from, kWidth, notKept << from);
      at = last + stopped;
    }
    if constexpr (kEscaping.lineSeparators) {
      if (stopped < kWidth) ReplaceLineSeparator(at, end, to);
    }
    notKept = CopyKept<Kernel, kEscaping>(to, text, at);
  } while (notKept != 0);
  return to;
}

// Writes text at `to` as EscapeFrom does, for a text that needs no
// replacement in the few registers the call brings and with no scratch; a
// shorter text than a block that needs some is written by kShort, a longer
// one from its first block that needs some on by kFrom.
template <class Kernel, const Escaping& kEscaping, auto kFrom, auto kShort>
char* EscapeInto(char* to, std::string_view text) {
  const char* at = text.data();
  if (text.size() < Kernel::kWidth) {
    if (text.empty()) return to;
    const std::uint32_t notKept = NotKeptInShort<Kernel, kEscaping>(at, text.size());
    if (notKept != 0) return kShort(to, text, notKept);
    CopyShort<Kernel::kWidth>(to, at, text.size());
    return to + text.size();
  }
  const std::uint32_t notKept = CopyKept<Kernel, kEscaping>(to, text, at);
  return notKept == 0 ? to : kFrom(to, text, at, notKept);
}

// The offset of the first byte of text that the escaping does not keep, or
// its size.
template <class Kernel, const Escaping& kEscaping>
std::size_t FirstNotKept(std::string_view text) {
  constexpr std::size_t kWidth = Kernel::kWidth;
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
  for (; text.size() - at >= kWidth; at += kWidth) {
    const std::uint32_t notKept = Kernel::template NotKept<kEscaping>(begin + at);
    if (notKept != 0) return at + static_cast<std::size_t>(std::countr_zero(notKept));
  }
  if (at == text.size()) return at;
  const std::uint32_t notKept = text.size() < kWidth ? NotKeptInShort<Kernel, kEscaping>(text.data(), text.size())
                                                     : NotKeptInRest<Kernel, kEscaping>(text, text.data() + at);
  return notKept == 0 ? text.size() : at + static_cast<std::size_t>(std::countr_zero(notKept));
}

// The kernel the escapers run, the widest this CPU has. Read before this
// file's initialisation it is kSse2, which every x86-64 CPU runs.
Kernel activeKernel = KernelRuns(Kernel::kAvx2) ? Kernel::kAvx2 : Kernel::kSse2;

// The kernels' entries: each compiles its whole pass for its instructions,
// every helper inlined (so that the cursors they move stay in registers).
// Neither is inlined into the escapers, which then stay a few instructions
// around the call; each keeps the writing of texts that need replacements out
// of line, so that a clean text saves no registers and needs no scratch.
template <const Escaping& kEscaping>
[[gnu::flatten, gnu::noinline]] char* EscapeFromSse2(char* to, std::string_view text, const char* at,
                                                     std::uint32_t notKept) {
  return EscapeFrom<Sse2, kEscaping>(to, text, at, notKept);
}

template <const Escaping& kEscaping>
[[gnu::flatten, gnu::noinline]] char* EscapeShortSse2(char* to, std::string_view text, std::uint32_t notKept) {
  return EscapeShort<Sse2, kEscaping>(to, text, notKept);
}

template <const Escaping& kEscaping>
[[gnu::flatten, gnu::noinline]] char* EscapeSse2(char* to, std::string_view text) {
  return EscapeInto<Sse2, kEscaping, EscapeFromSse2<kEscaping>, EscapeShortSse2<kEscaping>>(to, text);
}

#if defined(__x86_64__)
template <const Escaping& kEscaping>
[[gnu::target("avx2"), gnu::flatten, gnu::noinline]] char* EscapeFromAvx2(char* to, std::string_view text,
                                                                          const char* at, std::uint32_t notKept) {
  return EscapeFrom<Avx2, kEscaping>(to, text, at, notKept);
}

template <const Escaping& kEscaping>
[[gnu::target("avx2"), gnu::flatten, gnu::noinline]] char* EscapeShortAvx2(char* to, std::string_view text,
                                                                           std::uint32_t notKept) {
  return EscapeShort<Avx2, kEscaping>(to, text, notKept);
}

template <const Escaping& kEscaping>
[[gnu::target("avx2"), gnu::flatten]] char* EscapeAvx2(char* to, std::string_view text) {
  return EscapeInto<Avx2, kEscaping, EscapeFromAvx2<kEscaping>, EscapeShortAvx2<kEscaping>>(to, text);
}

template <const Escaping& kEscaping>
[[gnu::target("avx2"), gnu::flatten]] std::size_t FirstNotKeptAvx2(std::string_view text) {
  return FirstNotKept<Avx2, kEscaping>(text);
}
#endif

template <const Escaping& kEscaping>
char* Escape(char* to, std::string_view text) {
#if defined(__x86_64__)
  if (activeKernel == Kernel::kAvx2) return EscapeAvx2<kEscaping>(to, text);
#endif
  return EscapeSse2<kEscaping>(to, text);
}

// True when the escaping keeps every byte of text.
template <const Escaping& kEscaping>
bool KeepsAll(std::string_view text) {
#if defined(__x86_64__)
  if (activeKernel == Kernel::kAvx2) return FirstNotKeptAvx2<kEscaping>(text) == text.size();
#endif
  return FirstNotKept<Sse2, kEscaping>(text) == text.size();
}

}  // namespace

bool KernelRuns(Kernel kernel) {
#if defined(__x86_64__)
  if (kernel == Kernel::kAvx2) return __builtin_cpu_supports("avx2");
#endif
  return kernel == Kernel::kSse2;
}

Kernel ActiveKernel() { return activeKernel; }

bool UseKernel(Kernel kernel) {
  if (!KernelRuns(kernel)) return false;
  activeKernel = kernel;
  return true;
}

void AppendHtmlEscaped(std::string& out, std::string_view text) { kHtmlPass.Into(out, text); }
void AppendHtmlEscaped(Sink& out, std::string_view text) { kHtmlPass.Into(out, text); }

void AppendUnquotedAttrEscaped(std::string& out, std::string_view text) { kUnquotedAttrPass.Into(out, text); }
void AppendUnquotedAttrEscaped(Sink& out, std::string_view text) { kUnquotedAttrPass.Into(out, text); }

bool HasSafeScheme(std::string_view text) {
  // One look at each byte up to the first colon, path, query or fragment:
  // most URLs in a page start with a path, and a colon after one starts no
  // scheme.
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '/':
      case '?':
      case '#': return true;
      case ':': {
        const std::string_view scheme = text.substr(0, i);
        return text::EqualFold(scheme, "http") || text::EqualFold(scheme, "https") || text::EqualFold(scheme, "mailto");
      }
      default: break;
    }
  }
  return true;
}

void AppendUrlNormalized(std::string& out, std::string_view text) { kUrlPass.Into(out, text); }
void AppendUrlNormalized(Sink& out, std::string_view text) { kUrlPass.Into(out, text); }

void AppendUrlNormalizedInQuotedAttr(std::string& out, std::string_view text) { kUrlInQuotedAttrPass.Into(out, text); }
void AppendUrlNormalizedInQuotedAttr(Sink& out, std::string_view text) { kUrlInQuotedAttrPass.Into(out, text); }

void AppendUrlQueryEscaped(std::string& out, std::string_view text) { kUrlQueryPass.Into(out, text); }
void AppendUrlQueryEscaped(Sink& out, std::string_view text) { kUrlQueryPass.Into(out, text); }

void AppendJsStringEscaped(std::string& out, std::string_view text) { kJsStringPass.Into(out, text); }
void AppendJsStringEscaped(Sink& out, std::string_view text) { kJsStringPass.Into(out, text); }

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

void AppendCssFiltered(std::string& out, std::string_view text) { kCssPass.Into(out, text); }
void AppendCssFiltered(Sink& out, std::string_view text) { kCssPass.Into(out, text); }

namespace {

// Writes a text whole, as a pass writes what it keeps.
char* Copy(char* to, std::string_view text) {
  if (!text.empty()) std::memcpy(to, text.data(), text.size());  // an empty text's data may be null
  return to + text.size();
}

char* UnquotedAttrInto(char* to, std::string_view text) {
  return text.empty() ? Copy(to, kUnsafe) : Escape<kUnquoted>(to, text);
}

char* CssInto(char* to, std::string_view text) { return Copy(to, KeepsAll<kCss>(text) ? text : kUnsafe); }

template <const Escaping& kNormalising>
char* UrlStartInto(char* to, std::string_view text) {
  if (HasSafeScheme(text)) return Escape<kNormalising>(to, text);
  *to = '#';
  return Copy(to + 1, kUnsafe);
}

static_assert(Pass::kSlack >= kWidestBlock && Pass::kSlack > kUnsafe.size() + 1);

template <const Escaping& kEscaping>
constexpr Pass PassOf(char* (*write)(char*, std::string_view)) {
  return Pass{write, kEscaping.longest};
}

}  // namespace

constinit const Pass kHtmlPass = PassOf<kHtml>(Escape<kHtml>);
constinit const Pass kUnquotedAttrPass = PassOf<kUnquoted>(UnquotedAttrInto);
constinit const Pass kUrlPass = PassOf<kNormaliser>(Escape<kNormaliser>);
constinit const Pass kUrlInQuotedAttrPass = PassOf<kNormaliserInQuotedAttr>(Escape<kNormaliserInQuotedAttr>);
constinit const Pass kUrlQueryPass = PassOf<kQuery>(Escape<kQuery>);
constinit const Pass kJsStringPass = PassOf<kJsString>(Escape<kJsString>);
constinit const Pass kCssPass = PassOf<kCss>(CssInto);
constinit const Pass kUrlStartPass = PassOf<kNormaliser>(UrlStartInto<kNormaliser>);
constinit const Pass kUrlStartInQuotedAttrPass = PassOf<kNormaliserInQuotedAttr>(UrlStartInto<kNormaliserInQuotedAttr>);

}  // namespace platform::view::detail
