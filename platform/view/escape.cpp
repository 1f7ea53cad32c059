#include "platform/view/escape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace platform::view::detail {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";       // percent-encoding
constexpr char kLowerHexDigits[] = "0123456789abcdef";  // JavaScript escapes

// The replacement of every byte value, empty for a byte that stays.
using Replacement = std::string_view (*)(unsigned char);

// A replacement held in a fixed number of bytes, so that it is written with
// one store of all of them, then the output moved on by its size.
struct StoredReplacement {
  static constexpr std::size_t kRoom = 8;
  std::array<char, kRoom> bytes{};
  std::uint8_t size = 0;
};

// An escaping: the replacement table and, for scanning, the bytes it replaces.
template <std::size_t N>
struct Escaping {
  std::array<StoredReplacement, 256> table;
  std::array<unsigned char, N> replaced;
  unsigned char kept = 0;   // a byte that has no replacement, to pad a short block
  std::size_t longest = 1;  // the longest replacement
};

constexpr std::size_t CountReplaced(Replacement replacement) {
  std::size_t count = 0;
  for (unsigned c = 0; c < 256; ++c) count += replacement(static_cast<unsigned char>(c)).empty() ? 0 : 1;
  return count;
}

template <std::size_t N>
constexpr Escaping<N> MakeEscaping(Replacement replacement) {
  Escaping<N> escaping{};
  std::size_t next = 0;
  for (unsigned c = 256; c-- > 0;) {
    const std::string_view text = replacement(static_cast<unsigned char>(c));
    StoredReplacement& stored = escaping.table[c];
    std::copy(text.begin(), text.end(), stored.bytes.begin());
    stored.size = static_cast<std::uint8_t>(text.size());
    if (text.empty()) escaping.kept = static_cast<unsigned char>(c);
    else escaping.replaced[next++] = static_cast<unsigned char>(c);
    escaping.longest = std::max(escaping.longest, text.size());
  }
  return escaping;
}

constexpr std::string_view HtmlReplacement(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    case '\0': return "\xEF\xBF\xBD";
    default: return {};
  }
}

constexpr std::string_view UnquotedReplacement(unsigned char c) {
  switch (c) {
    case ' ': return "&#32;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\v': return "&#11;";
    case '\f': return "&#12;";
    case '\r': return "&#13;";
    case '=': return "&#61;";
    case '`': return "&#96;";
    default: return HtmlReplacement(c);
  }
}

constexpr auto kHtml = MakeEscaping<CountReplaced(HtmlReplacement)>(HtmlReplacement);
constexpr auto kUnquoted = MakeEscaping<CountReplaced(UnquotedReplacement)>(UnquotedReplacement);
static_assert(kHtml.longest <= StoredReplacement::kRoom && kUnquoted.longest <= StoredReplacement::kRoom);

// Sixteen bytes compared at once (GCC's vector extension; SSE2 on x86-64).
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlockSize = sizeof(Block);

// The count bytes at `at`, fewer than a block, then filler up to a block.
Block PaddedBlock(const char* at, std::size_t count, unsigned char filler) {
  std::array<unsigned char, kBlockSize> bytes;
  bytes.fill(filler);
  std::memcpy(bytes.data(), at, count);
  Block block;
  std::memcpy(&block, bytes.data(), kBlockSize);
  return block;
}

// The offset of the first byte of block that is one of bytes, or
// kBlockSize when there is none.
template <std::size_t N>
std::size_t FirstInBlock(Block block, const std::array<unsigned char, N>& bytes) {
  Block hits{};
  for (unsigned char byte : bytes) hits |= reinterpret_cast<Block>(block == byte);
  // A hit is a byte of all ones; the first in memory is the lowest on a
  // little-endian machine, the highest on a big-endian one.
  std::uint64_t halves[2];
  std::memcpy(halves, &hits, kBlockSize);
  const auto firstByte = [](std::uint64_t half) {
    int bits = std::endian::native == std::endian::little ? std::countr_zero(half) : std::countl_zero(half);
    return static_cast<std::size_t>(bits / 8);
  };
  if (halves[0]) return firstByte(halves[0]);
  if (halves[1]) return 8 + firstByte(halves[1]);
  return kBlockSize;
}

// Appends text with each byte that has a replacement replaced, in one pass
// of sixteen bytes a step: each block is stored to the output whole, which
// then moves on past its clean bytes, and at the first byte to replace past
// that byte's replacement. The output is grown once for the longest
// possible result, with a block to spare for the whole-block stores.
template <std::size_t N>
void AppendReplacing(std::string& out, std::string_view text, const Escaping<N>& escaping) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + text.size() * escaping.longest + kBlockSize, [&](char* buffer, std::size_t) {
    char* to = buffer + start;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
      const std::size_t scanned = std::min(static_cast<std::size_t>(end - at), kBlockSize);
      Block block;
      if (scanned == kBlockSize) std::memcpy(&block, at, kBlockSize);
      else block = PaddedBlock(at, scanned, escaping.kept);
      std::memcpy(to, &block, kBlockSize);
      const std::size_t clean = FirstInBlock(block, escaping.replaced);
      if (clean >= scanned) {
        to += scanned;
        at += scanned;
        continue;
      }
      to += clean;
      at += clean;
      const StoredReplacement& replacement = escaping.table[static_cast<unsigned char>(*at++)];
      std::memcpy(to, replacement.bytes.data(), StoredReplacement::kRoom);
      to += replacement.size;
    }
    return static_cast<std::size_t>(to - buffer);
  });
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

// How a URL escaper writes each byte value.
enum class UrlByte : std::uint8_t { Kept, Encoded, Entity };
using UrlTable = std::array<UrlByte, 256>;

// keep tells the bytes that stand as they are. In a quoted attribute, the
// kept bytes that HTML escaping replaces are written as their entities: a
// percent-encoding holds none of those bytes, so this one pass writes what
// percent-encoding and then HTML escaping would.
constexpr UrlTable MakeUrlTable(bool (*keep)(unsigned char), bool inQuotedAttribute) {
  UrlTable table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    const bool entity = inQuotedAttribute && kHtml.table[c].size != 0;
    table[c] = !keep(static_cast<unsigned char>(c)) ? UrlByte::Encoded : entity ? UrlByte::Entity : UrlByte::Kept;
  }
  return table;
}

constexpr UrlTable kNormaliserBytes = MakeUrlTable(KeptByNormaliser, false);
constexpr UrlTable kNormaliserInQuotedAttrBytes = MakeUrlTable(KeptByNormaliser, true);
constexpr UrlTable kQueryBytes = MakeUrlTable(IsUnreserved, false);

// Appends text with every byte that is not kept percent-encoded or written
// as its entity; the runs of kept bytes are copied whole.
void AppendPercentEncoded(std::string& out, std::string_view text, const UrlTable& bytes) {
  const char* clean = text.data();
  const char* end = text.data() + text.size();
  for (const char* at = clean; at != end; ++at) {
    auto c = static_cast<unsigned char>(*at);
    if (bytes[c] == UrlByte::Kept) continue;
    out.append(clean, static_cast<std::size_t>(at - clean));
    if (bytes[c] == UrlByte::Entity) {
      const StoredReplacement& entity = kHtml.table[c];
      out.append(entity.bytes.data(), entity.size);
    } else {
      const char encoded[] = {'%', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(encoded, sizeof encoded);
    }
    clean = at + 1;
  }
  out.append(clean, static_cast<std::size_t>(end - clean));
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) { AppendReplacing(out, text, kHtml); }

void AppendUnquotedAttrEscaped(std::string& out, std::string_view text) {
  if (text.empty()) {
    out.append(kUnsafe);
    return;
  }
  AppendReplacing(out, text, kUnquoted);
}

bool HasSafeScheme(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view beforeColon = text.substr(0, colon);
  // A colon after a path, query or fragment starts no scheme.
  if (beforeColon.find_first_of("/?#") != std::string_view::npos) return true;
  return EqualsIgnoringCase(beforeColon, "http") || EqualsIgnoringCase(beforeColon, "https") ||
         EqualsIgnoringCase(beforeColon, "mailto");
}

void AppendUrlNormalized(std::string& out, std::string_view text) { AppendPercentEncoded(out, text, kNormaliserBytes); }

void AppendUrlNormalizedInQuotedAttr(std::string& out, std::string_view text) {
  AppendPercentEncoded(out, text, kNormaliserInQuotedAttrBytes);
}

void AppendUrlQueryEscaped(std::string& out, std::string_view text) { AppendPercentEncoded(out, text, kQueryBytes); }

void AppendJsStringEscaped(std::string& out, std::string_view text) {
  static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
  static constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
  std::array<char, 6> unicode{'\\', 'u', '0', '0', '0', '0'};
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::string_view rest = text.substr(i);
    if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
      out.append(rest[2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
      continue;
    }
    switch (c) {
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '/': out.append("\\/"); continue;
      default: break;
    }
    static constexpr std::string_view kEncoded = "\"'`<>&$+=";
    if (c < 0x20 || c == 0x7F || kEncoded.find(static_cast<char>(c)) != std::string_view::npos) {
      unicode[4] = kLowerHexDigits[c >> 4];
      unicode[5] = kLowerHexDigits[c & 0xF];
      out.append(unicode.data(), unicode.size());
    } else {
      out += static_cast<char>(c);
    }
  }
}

void AppendJsQuoted(std::string& out, std::string_view text) {
  out += '"';
  AppendJsStringEscaped(out, text);
  out += '"';
}

void AppendCssFiltered(std::string& out, std::string_view text) {
  bool safe = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '#' ||
           c == '%' || c == '.' || c == ',' || c == '-';
  });
  out.append(safe ? text : kUnsafe);
}

}  // namespace platform::view::detail
