#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::view::detail {

// The replacement for a value that must not reach its context.
inline constexpr std::string_view kUnsafe = "ZgotmplZ";

// Writes after the bytes a string holds through a cursor into its whole
// buffer, growing it rarely, instead of a std::string append (a capacity
// check, a length and a terminator stored) per write. The string holds what
// was written once the sink is gone.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), used_(out.size()) { Expose(out.capacity()); }
  ~Sink() { out_.resize(Used()); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // The cursor, with room for n bytes behind it; Advance moves it on.
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) Grow(n);
    return at_;
  }
  void Advance(char* to) { at_ = to; }

  // Named as std::string's, so that code can write to either.
  void append(std::string_view text) {
    if (text.empty()) return;  // its data may be null, which memcpy may not take
    char* to = Room(text.size());
    std::memcpy(to, text.data(), text.size());
    at_ = to + text.size();
  }

  std::size_t Used() const { return static_cast<std::size_t>(at_ - out_.data()); }

 private:
  // Out of line, so that a write that fits costs its callers no registers.
  [[gnu::noinline, gnu::cold]] void Grow(std::size_t n) {
    used_ = Used();
    Expose(std::max(2 * out_.size(), used_ + n));
  }
  // Makes the first size bytes of the buffer the string's, unwritten past used_.
  void Expose(std::size_t size) {
    out_.resize_and_overwrite(std::max(size, used_), [](char*, std::size_t n) { return n; });
    at_ = out_.data() + used_;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  std::size_t used_;  // as of the last Expose
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// One pass of an escaper, with the room asked for by its caller: write puts
// text escaped at `to`, which has room for Room(text.size()) bytes, and
// returns the end of what it wrote.
struct Pass {
  // Room beyond the longest result, for the passes' whole-block stores and
  // for kUnsafe in place of a short text.
  static constexpr std::size_t kSlack = 32;

  char* (*write)(char* to, std::string_view text);
  std::size_t longest;  // the most bytes that one byte of text becomes

  std::size_t Room(std::size_t size) const { return size * longest + kSlack; }
  void Into(Sink& out, std::string_view text) const { out.Advance(write(out.Room(Room(text.size())), text)); }
  // The string grown once for the longest result.
  void Into(std::string& out, std::string_view text) const {
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + Room(text.size()), [&](char* buffer, std::size_t) {
      return static_cast<std::size_t>(write(buffer + start, text) - buffer);
    });
  }
};

// The passes of the escapers below that write their context in one pass.
extern const Pass kHtmlPass;
extern const Pass kUnquotedAttrPass;
extern const Pass kUrlPass;
extern const Pass kUrlInQuotedAttrPass;
extern const Pass kUrlQueryPass;
extern const Pass kJsStringPass;
extern const Pass kCssPass;
// The start of a URL: an unsafe scheme becomes "#" kUnsafe, any other URL is normalised.
extern const Pass kUrlStartPass;
extern const Pass kUrlStartInQuotedAttrPass;

// Each escaper appends to a string or writes to a sink.

// Element text and quoted attribute values: & < > " ' and NUL.
void AppendHtmlEscaped(std::string& out, std::string_view text);
void AppendHtmlEscaped(Sink& out, std::string_view text);
// Unquoted attribute values: also white space, = and `; an empty value would
// let the next attribute slide into this one, so it becomes kUnsafe.
void AppendUnquotedAttrEscaped(std::string& out, std::string_view text);
void AppendUnquotedAttrEscaped(Sink& out, std::string_view text);

// True when text, taken as the start of a URL, has no scheme or one of
// http, https and mailto.
bool HasSafeScheme(std::string_view text);
// Percent-encodes what may not stand in a URL, keeping its structure
// (reserved characters and existing escapes).
void AppendUrlNormalized(std::string& out, std::string_view text);
void AppendUrlNormalized(Sink& out, std::string_view text);
// AppendUrlNormalized, then AppendHtmlEscaped, in one pass: a URL in a quoted
// attribute value.
void AppendUrlNormalizedInQuotedAttr(std::string& out, std::string_view text);
void AppendUrlNormalizedInQuotedAttr(Sink& out, std::string_view text);
// Percent-encodes everything but unreserved characters: a query component.
// Its result holds nothing that HTML escaping replaces.
void AppendUrlQueryEscaped(std::string& out, std::string_view text);
void AppendUrlQueryEscaped(Sink& out, std::string_view text);

// The content of a JavaScript string literal: quotes, backslash, markup
// characters, line terminators and controls as escapes, so that neither the
// literal nor the script element can be closed from inside.
void AppendJsStringEscaped(std::string& out, std::string_view text);
void AppendJsStringEscaped(Sink& out, std::string_view text);
// A JavaScript string literal.
void AppendJsQuoted(std::string& out, std::string_view text);
void AppendJsQuoted(Sink& out, std::string_view text);

// CSS: only values made of letters, digits, space and # % . , - pass;
// anything else becomes kUnsafe.
void AppendCssFiltered(std::string& out, std::string_view text);
void AppendCssFiltered(Sink& out, std::string_view text);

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
