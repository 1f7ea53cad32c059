// XML text for the feeds and the sitemap.

#include "internal/services/handler/xml.hpp"

#include <cstdint>

namespace services::handler {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of text and its
// code point, or 0 when it is none.
std::size_t DecodeUtf8(std::string_view text, char32_t& codePoint) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the range
  // tests below. The caller must pass non-empty text, since byte 0 is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and leads
  // above 0xF4 would exceed U+10FFFF.
  std::size_t length = lead < 0x80                    ? 1
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || length > text.size()) return 0;
  // The shift leaves the lead byte's payload bits: mask 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  // So D0 9F gives 0x10, then 0x10 << 6 | 0x1F = U+041F.
  codePoint = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (overlong || surrogate || codePoint > 0x10FFFF) return 0;
  return length;
}

bool AllowedInXml(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

}  // namespace

// A malformed sequence costs one byte, and decoding restarts at the next, so markup after a broken
// lead is still escaped: D0 followed by "<" gives U+FFFD and "&lt;". A well-formed but forbidden
// character is dropped whole for one replacement.
void AppendXmlEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t length = DecodeUtf8(text, c);
    if (length == 0 || !AllowedInXml(c)) {
      out += kReplacement;
      text.remove_prefix(length == 0 ? 1 : length);
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

// The name is written unescaped, so it must already be a valid element name.
void AppendXmlElement(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  AppendXmlEscaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace services::handler
