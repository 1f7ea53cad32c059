/*
 * Checks the escapers on two levels. Templates rendered through the engine show which escaper each
 * HTML, URL, script and style position gets and which templates are refused; direct calls compare
 * the escapers' bytes with those of another route to the same result: two passes against one, one
 * kernel against the other, a whole text against its pieces. The kernel tests draw their inputs
 * from one generator and walk one table of escapers. The kernel in use is shared by the whole
 * process, so these tests switch it only through a scoped guard that puts the former one back.
 */
#include "platform/view/escape.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/view/engine.hpp"

namespace platform::view {
namespace {

using ::testing::HasSubstr;
using std::string_literals::operator""s;

// Gives the page, or the failing stage and its error as text, so that one string comparison covers
// success and failure and a mismatch shows the error itself. Each call builds its own engine, so
// no template or function carries over from one case to the next.
std::string Render(std::string_view source, const Value& x) {
  Engine engine;
  engine.AddFunc("noescape", [](std::span<const Value> args) -> Result<Value> {
    // Trusted text stands as it is in element text, yet the cases below show it still escaped
    // inside an attribute value, where a quote would end the value. An argument that has no text
    // becomes an empty trusted string.
    return Value(Trusted{std::string(args[0].AsText().value_or(""))});
  });
  if (Error e = engine.Parse("t", source); e) return "parse: " + e.Text();
  Result<std::string> page = engine.Render("t", Map{{"x", x}});
  return page ? *page : "render: " + page.error().Text();
}

TEST(Escaping, EachContextGetsItsEscaper) {
  struct Case {
    std::string_view source;
    Value x;
    std::string_view want;
  };
  const Case cases[] = {
      // element text
      {"<p>{{.x}}</p>", "<script>alert('x')&\"</script>",
       "<p>&lt;script&gt;alert(&#39;x&#39;)&amp;&#34;&lt;/script&gt;</p>"},
      {"<p>{{.x}}</p>", "{{.secret}}", "<p>{{.secret}}</p>"},
      {"<p>{{noescape .x}}</p>", "<b>bold</b>", "<p><b>bold</b></p>"},
      {"<title>{{.x}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      // attributes
      {"<a title=\"{{.x}}\">", "\" onmouseover=\"alert(1)", "<a title=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"<a title='{{.x}}'>", "' onmouseover='alert(1)", "<a title='&#39; onmouseover=&#39;alert(1)'>"},
      {"<a title={{.x}}>", "x onmouseover=alert(1)", "<a title=x&#32;onmouseover&#61;alert(1)>"},
      {"<a title={{.x}} class=c>", "", "<a title=ZgotmplZ class=c>"},
      {"<a title=\"{{noescape .x}}\">", "\"><script>", "<a title=\"&#34;&gt;&lt;script&gt;\">"},
      // URLs
      {"<a href=\"{{.x}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.x}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.x}}\">", "data:text/html;base64,PHNjcmlwdD4=", "<img src=\"#ZgotmplZ\">"},
      {"<a href=\"{{.x}}\">", "https://example.com/a b?q=1&r=2", "<a href=\"https://example.com/a%20b?q=1&amp;r=2\">"},
      {"<a href=\"{{.x}}\">", "/article/x\"onclick='y'", "<a href=\"/article/x%22onclick=%27y%27\">"},
      {"<a href=\"{{.x}}\">", "mailto:a@b.c", "<a href=\"mailto:a@b.c\">"},
      {"<a href=\"/tag/{{.x}}\">", "javascript:alert(1)", "<a href=\"/tag/javascript:alert%281%29\">"},
      {"<a href=\"/search?q={{.x}}\">", "a&b=c d/e", "<a href=\"/search?q=a%26b%3Dc%20d%2Fe\">"},
      {"<form action={{.x}}>", "/p?a=1", "<form action=/p?a&#61;1>"},
      // script
      {"<script>var x = {{.x}};</script>", "</script><script>alert(1)//",
       "<script>var x = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\/\\/\";</script>"},
      {"<script>var x = \"{{.x}}\";</script>", "\";alert(1);\"",
       "<script>var x = \"\\u0022;alert(1);\\u0022\";</script>"},
      {"<script>var n = {{.x}};</script>", 42, "<script>var n =  42 ;</script>"},
      {"<script>var l = {{.x}};</script>", List{1, "a", true}, "<script>var l = [ 1 ,\"a\", true ];</script>"},
      {"<script>var s = {{.x}};</script>", "line\u2028sep", "<script>var s = \"line\\u2028sep\";</script>"},
      {"<button onclick=\"f({{.x}})\">", "\");alert(\"", "<button onclick=\"f(&#34;\\u0022);alert(\\u0022&#34;)\">"},
      // style
      {"<p style=\"color: {{.x}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.x}}\">", "expression(alert(1))", "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { background: {{.x}} }</style>", "url(javascript:alert(1))",
       "<style>p { background: ZgotmplZ }</style>"},
      {"<style>p { color: {{.x}} }</style>", "red;}</style><script>", "<style>p { color: ZgotmplZ }</style>"},
      {"<p style=\"{{.x}}\">", "a/*b*/", "<p style=\"ZgotmplZ\">"},
      // comments are left out, with what they hold
      {"a<!-- {{.x}} secret -->b", "x", "ab"},
      {"<p>{{.x}}</p>", 7, "<p>7</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.source, c.x), c.want) << c.source;
}

// Long texts are scanned in blocks: a byte to replace must be found at any
// offset of a block, next to another one, and in the tail after the blocks.
TEST(Escaping, ReplacementsAtEveryOffsetOfLongText) {
  struct Case {
    std::string_view source;
    char special;
    std::string_view replacement;
  };
  // None of these special bytes occurs in the filler, so the expected text differs from the input
  // only where the test puts one. NUL becomes the three bytes of U+FFFD, so the result may grow
  // without an entity being written.
  const Case cases[] = {
      {"{{.x}}", '<', "&lt;"},
      {"{{.x}}", '\0', "\xEF\xBF\xBD"},
      {"<a title=\"{{.x}}\">", '"', "&#34;"},
      {"<a title={{.x}}>", '=', "&#61;"},
      {"<a title={{.x}}>", '\n', "&#10;"},
  };
  const std::string filler = "Статья-номер-x";  // Cyrillic takes two bytes a letter
  // The filler is 25 bytes long, 11 letters of two bytes and 3 single ones, so three of them make
  // 75 bytes, enough for the longest text of 40.
  const std::string fillers = filler + filler + filler;
  for (const Case& c : cases) {
    std::string_view prefix = c.source.substr(0, c.source.find("{{"));
    std::string_view suffix = c.source.substr(c.source.find("}}") + 2);
    // Starts at 1 because an empty unquoted value is replaced whole by ZgotmplZ. Up to 40 bytes
    // take in a full block of 32 with a tail of 8, and blocks of 16 with tails.
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text = fillers.substr(0, length);
        // Writing over a byte may leave half of a Cyrillic letter, and so may the cut at length.
        // That does no harm here, since the expected text is also built byte by byte.
        text[at] = c.special;
        if (at + 1 < length) text[at + 1] = c.special;
        std::string want;
        for (char ch : text) want += ch == c.special ? std::string(c.replacement) : std::string(1, ch);
        EXPECT_EQ(Render(c.source, text), std::string(prefix) + want + std::string(suffix))
            << c.source << " length " << length << " at " << at;
      }
    }
  }
}

// A URL in a quoted attribute is escaped in one pass: it must give what
// normalising and then escaping for the attribute give, for every byte.
TEST(Escaping, UrlInQuotedAttributeInOnePassAsInTwo) {
  // The second text already holds &amp;, whose ampersand must be escaped again on both routes, and
  // the third holds %41, an existing escape that normalising keeps.
  std::vector<std::string> texts = {"", "https://example.com/a b?q=1&r=2&amp;", "/статья/&<>\"'%41#x"};
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  texts.push_back(everyByte);
  for (const std::string& text : texts) {
    std::string normalized;
    detail::AppendUrlNormalized(normalized, text);
    // Both results start with a character that the escapers would replace, so the comparison also
    // shows that neither route touches what the string held before.
    std::string twoPasses = "<";
    detail::AppendHtmlEscaped(twoPasses, normalized);
    std::string onePass = "<";
    detail::AppendUrlNormalizedInQuotedAttr(onePass, text);
    EXPECT_EQ(onePass, twoPasses) << text;
  }
}

// What may start a URL: no scheme (a colon after a path, query or fragment
// starts none), or http, https and mailto in any case.
TEST(Escaping, OnlyWebAndMailSchemesStartAUrl) {
  struct Case {
    std::string_view url;
    bool safe;
  };
  // What counts is whether a slash, question mark or hash comes before the first colon:
  // tag/javascript:alert(1) is a path, while vbscript:x/y has its slash too late. An empty scheme,
  // as in :x, is refused, and so is one with a space in front.
  const Case cases[] = {
      {"", true},
      {"/article/a:b", true},
      {"article-42", true},
      {"?next=javascript:x", true},
      {"#x:y", true},
      {"tag/javascript:alert(1)", true},
      {"http://example.com", true},
      {"HTTPS://example.com/a:b", true},
      {"MailTo:a@b.c", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},
      {"data:text/html;base64,PHNjcmlwdD4=", false},
      {"httpx://example.com", false},
      {"http:", true},
      {":x", false},
      {"vbscript:x/y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::HasSafeScheme(c.url), c.safe) << c.url;
}

using Append = void (*)(std::string&, std::string_view);

// The type of the append field also picks the std::string overload of each escaper, as every one
// has a second overload for Sink.
struct Escaper {
  std::string_view name;
  Append append;
};

// EscapedBy stores results in the order of this table and the kernel comparison finds the escaper
// again by index. The names "style" and "script quoted" are compared in the test of pieces, so
// renaming either entry changes what that test expects.
constexpr Escaper kEscapers[] = {
    {"html", detail::AppendHtmlEscaped},          {"unquoted attribute", detail::AppendUnquotedAttrEscaped},
    {"url", detail::AppendUrlNormalized},         {"url in quoted attribute", detail::AppendUrlNormalizedInQuotedAttr},
    {"url query", detail::AppendUrlQueryEscaped}, {"script string", detail::AppendJsStringEscaped},
    {"script quoted", detail::AppendJsQuoted},    {"style", detail::AppendCssFiltered},
};

// The text's bytes as hex, for a failure's message.
std::string Hex(std::string_view text) {
  std::string hex;
  for (const char c : text) hex += fmt::format("{:02x} ", static_cast<unsigned char>(c));
  return hex;
}

// Texts that take each way through a scan: every length from 0 to 100 of
// clean and of dense texts, ASCII and multi-byte (JavaScript's line
// separators among them, whole and cut), and random texts weighted towards
// the bytes that escapers replace; with `everyByte`, also every byte value at
// every offset of texts shorter than, as long as and longer than the blocks.
std::vector<std::string> KernelTexts(bool everyByte) {
  std::string highBytes;
  for (int c = 0x80; c < 0x100; ++c) highBytes += static_cast<char>(c);
  // The s suffix keeps the NULs inside two of these texts; built from a plain literal, the string
  // would end at the first one.
  const std::string fillers[] = {
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~",
      "Статья номер 42 про Go и алгоритмы, «кавычки» — тире",
      "a<b\"c'&d\0e=f`g h\ti\nj/k\\l%m+n$o\x7Fp:q;r?s#t(u)v\rw\x01x"s,
      "x\u2028y\u2029z\xE2\x80w\xE2\x80\xA8\xE2",
      highBytes,
      "<<<<&&&&\"\"\"\"''''\0\0\0\0"s,
  };
  std::vector<std::string> texts;
  for (const std::string& filler : fillers) {
    std::string repeated;
    while (repeated.size() < 100) repeated += filler;
    // Cuts at every byte count, so multi-byte characters are also cut in the middle. The six
    // fillers give 6 * 101 = 606 texts.
    for (std::size_t length = 0; length <= 100; ++length) texts.push_back(repeated.substr(0, length));
  }
  // Two copies of the 66 clean bytes make 132, enough for the longest length below, 97.
  const std::string clean = fillers[0] + fillers[0];
  // The lengths lie at and next to multiples of the 16 and 32 byte steps. They add up to 434
  // offsets, which with 256 values each makes 111104 texts.
  for (const std::size_t length : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 97}) {
    if (!everyByte) break;
    for (std::size_t at = 0; at < length; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string text = clean.substr(0, length);
        text[at] = static_cast<char>(c);
        texts.push_back(std::move(text));
      }
    }
  }
  // The seed is fixed and the sequence of mt19937 is set by the standard, so a failing text comes
  // back on the next run.
  std::mt19937 random(18);
  // The last letters are a literal of their own because a hex escape takes every hex digit after
  // it: \xFF followed directly by abcdef would be read as one number too large for a byte.
  const std::string alphabet = fillers[2] + "\xE2\x80\xA8\xA9\xD0\xA1\xFF" + "abcdefgh";
  for (int i = 0; i < 3000; ++i) {
    std::string text(random() % 200, '\0');
    for (char& c : text) {
      c = random() % 8 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// Runs with one kernel, then gives back the one chosen at start.
class KernelInUse {
 public:
  // The active kernel is read before the body switches it, so the destructor can restore it.
  // Callers ask KernelRuns first; if the switch is refused the expectation fails and the old
  // kernel stays in use.
  explicit KernelInUse(detail::Kernel kernel) : chosen_(detail::ActiveKernel()) {
    EXPECT_TRUE(detail::UseKernel(kernel));
  }
  ~KernelInUse() { detail::UseKernel(chosen_); }
  // A copy would have a destructor of its own and could put the old kernel back while the first
  // guard is still in scope.
  KernelInUse(const KernelInUse&) = delete;
  KernelInUse& operator=(const KernelInUse&) = delete;

 private:
  detail::Kernel chosen_;
};

// What each escaper appends to a page that holds something already.
std::vector<std::string> EscapedBy(detail::Kernel kernel, const std::vector<std::string>& texts) {
  // Lives until the function returns, so two calls in a row each run wholly with their own kernel.
  const KernelInUse inUse(kernel);
  std::vector<std::string> escaped;
  // Texts are the outer loop and escapers the inner one, so the result for text t and escaper e
  // stands at t * 8 + e.
  for (const std::string& text : texts) {
    for (const Escaper& escaper : kEscapers) {
      std::string out = "<p>";
      escaper.append(out, text);
      escaped.push_back(std::move(out));
    }
  }
  return escaped;
}

TEST(EscapingKernels, TheWideKernelWritesWhatTheNarrowOneWrites) {
  if (!detail::KernelRuns(detail::Kernel::kAvx2)) GTEST_SKIP() << "this CPU has no AVX2";
  const std::vector<std::string> texts = KernelTexts(/*everyByte=*/true);
  const std::vector<std::string> narrow = EscapedBy(detail::Kernel::kSse2, texts);
  const std::vector<std::string> wide = EscapedBy(detail::Kernel::kAvx2, texts);
  // Must stop the test on a mismatch, because the loop below indexes both lists by the size of the
  // first.
  ASSERT_EQ(narrow.size(), wide.size());
  std::size_t differences = 0;
  // Ends after ten differences, as a broken kernel could otherwise report many of the more than
  // 900000 results.
  for (std::size_t i = 0; i < narrow.size() && differences < 10; ++i) {
    if (narrow[i] == wide[i]) continue;
    ++differences;
    // Undoes the order of EscapedBy: with 8 escapers, result 19 is escaper 19 % 8 = 3, the URL in
    // a quoted attribute, of text 19 / 8 = 2.
    ADD_FAILURE() << kEscapers[i % std::size(kEscapers)].name << " of " << Hex(texts[i / std::size(kEscapers)])
                  << ": SSE2 " << narrow[i] << ", AVX2 " << wide[i];
  }
}

// Escaping is a matter of each byte alone (JavaScript's line separators of
// three): a whole text, scanned in blocks, must come out as its pieces
// escaped one by one, which takes the scan's short way; the style filter
// keeps a text whole exactly when it keeps each piece.
TEST(EscapingKernels, ATextComesOutAsItsPiecesOneByOne) {
  const std::vector<std::string> texts = KernelTexts(/*everyByte=*/false);
  for (const detail::Kernel kernel : {detail::Kernel::kSse2, detail::Kernel::kAvx2}) {
    // Passes over a kernel this CPU lacks instead of skipping the test, so the other one is still
    // checked.
    if (!detail::KernelRuns(kernel)) continue;
    const KernelInUse inUse(kernel);
    std::size_t differences = 0;
    for (const std::string& text : texts) {
      std::vector<std::string_view> pieces;
      for (std::size_t at = 0; at < text.size();) {
        // A separator stays one piece, since its single bytes are not the sequence the script
        // escaper replaces. Near the end compare sees only the bytes left, so a cut separator does
        // not match and goes in byte by byte.
        const bool separator = text.compare(at, 3, "\u2028") == 0 || text.compare(at, 3, "\u2029") == 0;
        pieces.push_back(std::string_view(text).substr(at, separator ? 3 : 1));
        at += pieces.back().size();
      }
      for (const Escaper& escaper : kEscapers) {
        const bool style = escaper.name == "style";
        // Quoting is not bytewise, and an empty unquoted attribute value is replaced whole.
        if (escaper.name == "script quoted" || (text.empty() && !style)) continue;
        std::string whole;
        escaper.append(whole, text);
        std::string onePieceAtATime;
        bool allKept = true;
        for (const std::string_view piece : pieces) {
          std::string escaped;
          escaper.append(escaped, piece);
          // A replaced byte never equals its piece, so this stays true only if each piece came
          // through unchanged. Only the style check below uses it.
          allKept = allKept && escaped == piece;
          onePieceAtATime += escaped;
        }
        // Joined pieces would be wrong for the filter, which replaces a text as a whole: red; must
        // give ZgotmplZ, not redZgotmplZ. An empty text has no pieces and is expected to stay
        // empty.
        if (style) onePieceAtATime = allKept ? text : std::string(detail::kUnsafe);
        // The count rises only on a mismatch, because the second operand is not evaluated when the
        // texts agree. The first ten for each kernel are reported.
        if (whole == onePieceAtATime || ++differences > 10) continue;
        ADD_FAILURE() << escaper.name << " of " << Hex(text) << " with kernel " << static_cast<int>(kernel) << ": "
                      << whole << " against " << onePieceAtATime;
      }
    }
  }
}

TEST(Escaping, AmbiguousOrUnsupportedContextsAreLoadErrors) {
  struct Case {
    std::string_view source;
    std::string_view want;
  };
  const Case cases[] = {
      {"line\n<a {{if .x}}title=\"{{end}}>", "template: t:2: the branches of {{if}} end in different HTML contexts"},
      {"<a href=\"{{if .x}}/a?{{else}}/b{{end}}{{.y}}\">", "template: t:1: an action in a URL whose part"},
      {"<p {{.x}}>", "template: t:1: an action inside a tag may only stand in an attribute value"},
      {"<{{.x}}>", "template: t:1: an action right after \"<\" could form a tag name"},
      {"<a title=\"{{template \"y\"}}\">", "{{template}} may only stand in element text"},
      {"<a title=\"{{embed}}\">", "embed may only stand in element text"},
      {"<a title=\"x", "the template ends inside a tag"},
      {"{{range .x}}<a title=\"{{end}}", "the body of {{range}} ends in another HTML context"},
  };
  for (const Case& c : cases) EXPECT_THAT(Render(c.source, Value()), HasSubstr(c.want)) << c.source;
}

// The counterpart of the refused templates: a condition is accepted where all its ways out end in
// the same context, with the missing else counting as an empty branch. The first one ends between
// attributes whether or not checked is written.
TEST(Escaping, BranchesThatAgreeAndAttributesInsideConditions) {
  EXPECT_EQ(Render("<input type=\"checkbox\" {{if .x}}checked{{end}}>", true), "<input type=\"checkbox\" checked>");
  EXPECT_EQ(Render("<a class=\"{{if .x}}on{{else}}off{{end}}\" href=\"/t/{{.x}}\">", "a b"),
            "<a class=\"on\" href=\"/t/a%20b\">");
  EXPECT_EQ(Render("<p title={{if .x}}{{.x}}{{end}}>", "v"), "<p title=v>");
}

}  // namespace
}  // namespace platform::view
