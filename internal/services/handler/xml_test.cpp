/*
 * Compares the output of the XML text functions with exact expected bytes. A table of named inputs
 * runs through the escaping function, and a separate test covers the element wrapper.
 */
#include "internal/services/handler/xml.hpp"

#include <gtest/gtest.h>

namespace services::handler {
namespace {

// The text is a std::string so that the controls case can end in a zero byte, which conversion
// from a plain literal would cut off.
struct Case {
  std::string_view name;
  std::string text;
  std::string escaped;
};

TEST(AppendXmlEscaped, LeavesNothingThatBreaksADocument) {
  // The count of U+FFFD matters: E0 80 BC yields three, one for each byte skipped, while a
  // noncharacter decodes whole and yields one.
  const Case cases[] = {
      {"plain", "Привет, мир", "Привет, мир"},
      {"markup", "<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;"},
      {"cdata end", "]]>", "]]&gt;"},
      {"white space kept", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"controls",
       std::string("a\x01"
                   "b\x0b"
                   "c\x1f",
                   6) +
           std::string(1, '\0'),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"line separators kept", "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated sequence", "a\xD0", "a\xEF\xBF\xBD"},
      {"overlong", "\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes", "\xE0\x80\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with text shows that the function appends and leaves existing content alone.
    std::string out = "<x>";
    AppendXmlEscaped(out, c.text);
    EXPECT_EQ(out, "<x>" + c.escaped);
  }
}

TEST(AppendXmlElement, WrapsTheEscapedText) {
  std::string out;
  AppendXmlElement(out, "title", "a < b");
  EXPECT_EQ(out, "<title>a &lt; b</title>");
}

}  // namespace
}  // namespace services::handler
