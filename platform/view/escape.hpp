#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::view::detail {

// The replacement for a value that must not reach its context.
inline constexpr std::string_view kUnsafe = "ZgotmplZ";

// Element text and quoted attribute values: & < > " ' and NUL.
void AppendHtmlEscaped(std::string& out, std::string_view text);
// Unquoted attribute values: also white space, = and `; an empty value would
// let the next attribute slide into this one, so it becomes kUnsafe.
void AppendUnquotedAttrEscaped(std::string& out, std::string_view text);

// True when text, taken as the start of a URL, has no scheme or one of
// http, https and mailto.
bool HasSafeScheme(std::string_view text);
// Percent-encodes what may not stand in a URL, keeping its structure
// (reserved characters and existing escapes).
void AppendUrlNormalized(std::string& out, std::string_view text);
// AppendUrlNormalized, then AppendHtmlEscaped, in one pass: a URL in a quoted
// attribute value.
void AppendUrlNormalizedInQuotedAttr(std::string& out, std::string_view text);
// Percent-encodes everything but unreserved characters: a query component.
// Its result holds nothing that HTML escaping replaces.
void AppendUrlQueryEscaped(std::string& out, std::string_view text);

// The content of a JavaScript string literal: quotes, backslash, markup
// characters, line terminators and controls as escapes, so that neither the
// literal nor the script element can be closed from inside.
void AppendJsStringEscaped(std::string& out, std::string_view text);
// A JavaScript string literal.
void AppendJsQuoted(std::string& out, std::string_view text);

// CSS: only values made of letters, digits, space and # % . , - pass;
// anything else becomes kUnsafe.
void AppendCssFiltered(std::string& out, std::string_view text);

// The escapers scan with the widest kernel this CPU runs, chosen at start:
// 32 bytes a step with AVX2, else 16 with SSE2. Each gives the same bytes;
// tests and benchmarks switch between them to compare the two.
enum class Kernel : std::uint8_t { kSse2, kAvx2 };
bool KernelRuns(Kernel kernel);
Kernel ActiveKernel();
// False, and nothing changed, when this CPU cannot run kernel. Not while
// other threads escape.
bool UseKernel(Kernel kernel);

}  // namespace platform::view::detail
