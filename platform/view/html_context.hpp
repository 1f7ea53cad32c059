#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/view/template.hpp"

namespace platform::view::detail {

// Where the output stands in the HTML after some text: what the browser's
// tokenizer would be reading next.
struct HtmlContext {
  enum class State : std::uint8_t {
    Text,         // element content
    PartialTag,   // text ended in "<" or "</": a tag may yet be formed
    Tag,          // inside a tag, between attributes
    BeforeValue,  // after "name="
    Attr,         // inside an attribute value
    Script,       // content of <script>
    Style,        // content of <style>
    RcData,       // content of <textarea> or <title>: text without tags
    Comment,      // inside <!-- -->
  };
  enum class Element : std::uint8_t { Other, Script, Style, Textarea, Title };
  enum class AttrKind : std::uint8_t { None, Plain, Url, Js, Css, Html };
  enum class Quote : std::uint8_t { Double, Single, Unquoted };
  enum class UrlPart : std::uint8_t { Start, PreQuery, QueryOrFragment, Ambiguous };
  enum class JsPart : std::uint8_t {
    Expression,
    DoubleString,
    SingleString,
    TemplateString,
    LineComment,
    BlockComment
  };

  State state = State::Text;
  Element element = Element::Other;  // Tag, BeforeValue, Attr: the element whose tag it is
  AttrKind attr = AttrKind::None;    // Tag: the attribute just named; BeforeValue, Attr: its kind
  Quote quote = Quote::Double;
  UrlPart url = UrlPart::Start;
  JsPart js = JsPart::Expression;
  std::uint8_t partial = 0;  // PartialTag: how much of "</" was seen

  friend bool operator==(const HtmlContext&, const HtmlContext&) = default;
};

// The context after printed text in context c; printed is text as it goes
// out (HTML comments removed). The error text names the fault, not the place.
Result<HtmlContext> AdvanceText(HtmlContext c, std::string_view text, std::string& printed);

// Chooses the escaper of every action in t from the HTML around it, and
// strips HTML comments from its text. A template starts and must end in
// element text; {{template}} and embed may only stand in element text.
Error ChooseEscapers(Template& t);

}  // namespace platform::view::detail
