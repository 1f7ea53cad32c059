/*
 * Follows a template's HTML through a small tokenizer and picks for its actions the escaper that
 * fits the place they print in. ChooseEscapers starts a Chooser in element text; Walk hands an
 * HtmlContext from node to node, TextScanner moves it across literal text, and ChooseFor turns it
 * into an escaper and a delimiter. Where control flow splits, Join merges the contexts the
 * branches end in or reports that they cannot be merged. Contexts are passed by value, while nodes
 * are written in place. The scanner's errors carry no place; Chooser adds file and line.
 */
#include "platform/view/html_context.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace platform::view::detail {
namespace {

using C = HtmlContext;

// The same set as the one ScanAttr searches for; if they differed, an unquoted value and the tag
// after it would disagree on where the value ends.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
C::Element ElementNamed(std::string_view name) {
  std::string lower = text::LowerAscii(name);
  if (lower == "script") return C::Element::Script;
  if (lower == "style") return C::Element::Style;
  if (lower == "textarea") return C::Element::Textarea;
  if (lower == "title") return C::Element::Title;
  return C::Element::Other;
}

// The order of the tests decides: prefixes are stripped first, then exact names are looked up, and
// only then do the looser prefix and substring rules apply.
C::AttrKind AttrKindOf(std::string_view name) {
  std::string lower = text::LowerAscii(name);
  std::string_view n = lower;
  if (n.starts_with("data-")) {
    // What follows the prefix is judged as if it were the attribute, so "data-href" becomes "href"
    // and is a URL.
    n.remove_prefix(5);
  } else if (std::size_t colon = n.find(':'); colon != std::string_view::npos) {
    if (n.substr(0, colon) == "xmlns") return C::AttrKind::Url;
    // A namespace prefix is dropped as well: "xlink:href" is looked up as "href".
    n.remove_prefix(colon + 1);
  }
  // The size must match the list. A larger one would add empty entries, and those match the empty
  // name left over from a bare "data-".
  static constexpr std::array<std::string_view, 18> kUrlAttributes = {
      "action", "archive",  "background", "cite",   "classid", "codebase", "data",   "formaction", "href",
      "icon",   "longdesc", "manifest",   "poster", "profile", "src",      "srcset", "usemap",     "xmlns"};
  if (std::find(kUrlAttributes.begin(), kUrlAttributes.end(), n) != kUrlAttributes.end()) return C::AttrKind::Url;
  if (n == "style") return C::AttrKind::Css;
  // Must come before the substring search below, since "srcdoc" contains "src" and would be taken
  // for a URL.
  if (n == "srcdoc") return C::AttrKind::Html;
  if (n.starts_with("on")) return C::AttrKind::Js;
  if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("url") != std::string_view::npos) {
    return C::AttrKind::Url;
  }
  return C::AttrKind::Plain;
}

// Tells whether script text ends in an expression, a string or a comment. After `a = "x` the part
// is DoubleString, so an action there gets JsString; after `a = "x"` it is Expression again and
// the action gets JsValue.
C::JsPart AdvanceJs(C::JsPart part, std::string_view text) {
  using J = C::JsPart;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (part) {
      case J::Expression:
        if (c == '"') part = J::DoubleString;
        else if (c == '\'') part = J::SingleString;
        else if (c == '`') part = J::TemplateString;
        else if (c == '/' && next == '/') part = J::LineComment, ++i;
        else if (c == '/' && next == '*') part = J::BlockComment, ++i;
        break;
      case J::DoubleString:
      case J::SingleString:
      case J::TemplateString: {
        char close = part == J::DoubleString ? '"' : part == J::SingleString ? '\'' : '`';
        // Skips the character after a backslash, so that an escaped quote does not close the
        // string.
        if (c == '\\') ++i;
        else if (c == close) part = J::Expression;
        break;
      }
      case J::LineComment:
        if (c == '\n') part = J::Expression;
        break;
      case J::BlockComment:
        if (c == '*' && next == '/') part = J::Expression, ++i;
        break;
    }
  }
  return part;
}

// A "?" or "#" settles the part whatever came before, even Ambiguous. Otherwise only Start
// changes, and only on something other than white space: "/a" gives PreQuery, "/a?b=" gives
// QueryOrFragment.
C::UrlPart AdvanceUrl(C::UrlPart part, std::string_view text) {
  if (text.find_first_of("?#") != std::string_view::npos) return C::UrlPart::QueryOrFragment;
  bool content = std::any_of(text.begin(), text.end(), [](char c) { return !IsSpace(c); });
  return part == C::UrlPart::Start && content ? C::UrlPart::PreQuery : part;
}

// The position of "</name" (any case) followed by a character that ends a
// tag name, or npos.
std::size_t FindEndTag(std::string_view text, std::size_t from, std::string_view name) {
  for (std::size_t at = text.find("</", from); at != std::string_view::npos; at = text.find("</", at + 1)) {
    std::string_view rest = text.substr(at + 2);
    // Later matches leave an even shorter rest, so the search can stop here.
    if (rest.size() < name.size()) return std::string_view::npos;
    if (text::LowerAscii(rest.substr(0, name.size())) != name) continue;
    // The character after the name must end it: "</scripts>" does not close a script, "</script >"
    // does. A name that ends the text counts too.
    if (rest.size() == name.size() || IsSpace(rest[name.size()]) || rest[name.size()] == '>' ||
        rest[name.size()] == '/') {
      return at;
    }
  }
  return std::string_view::npos;
}

// The names are in lower case because FindEndTag compares them with lowered text.
std::string_view EndTagName(C::Element element) {
  switch (element) {
    case C::Element::Script: return "script";
    case C::Element::Style: return "style";
    case C::Element::Textarea: return "textarea";
    case C::Element::Title: return "title";
    case C::Element::Other: break;
  }
  return {};
}

// Walks text through the tokenizer states; printed receives what is output.
class TextScanner {
 public:
  TextScanner(C c, std::string_view text, std::string& printed) : c_(c), s_(text), out_(printed) {}

  // Every scan step either moves i_ forward or changes the state, which is what ends this loop. A
  // new step has to keep to that.
  Result<C> Run() {
    while (i_ < s_.size()) {
      Error e;
      switch (c_.state) {
        case C::State::Text: ScanText(); break;
        case C::State::PartialTag: break;  // resolved by AdvanceText before scanning
        case C::State::Comment: ScanComment(); break;
        case C::State::Tag: e = ScanTag(); break;
        case C::State::BeforeValue: ScanBeforeValue(); break;
        case C::State::Attr: ScanAttr(); break;
        case C::State::Script:
        case C::State::Style:
        case C::State::RcData: ScanRawText(); break;
      }
      if (e) return Fail(e);
    }
    return c_;
  }

 private:
  C c_;
  std::string_view s_;
  std::string& out_;
  std::size_t i_ = 0;

  // Copies the input up to a position and moves there. Text that i_ passes without this call is
  // missing from the output, which is how comments are dropped.
  void Emit(std::size_t to) {
    out_.append(s_.substr(i_, to - i_));
    i_ = to;
  }

  // Takes in "-" and ":" so that a longer name is read whole: "script-x" is not mistaken for
  // "script".
  std::size_t NameEnd(std::size_t from) const {
    std::size_t end = from;
    while (end < s_.size() && (IsLetter(s_[end]) || (s_[end] >= '0' && s_[end] <= '9') || s_[end] == '-' ||
                               s_[end] == ':' || s_[end] == '_')) {
      ++end;
    }
    return end;
  }

  void ScanText() {
    std::size_t lt = s_.find('<', i_);
    if (lt == std::string_view::npos) return Emit(s_.size());
    std::string_view rest = s_.substr(lt);
    if (rest.starts_with("<!--")) {
      Emit(lt);
      i_ = lt + 4;
      c_.state = C::State::Comment;
      return;
    }
    bool closing = rest.size() > 1 && rest[1] == '/';
    std::size_t nameStart = lt + (closing ? 2 : 1);
    // The text stops after "<" or "</", so the next text decides whether this is a tag. partial
    // becomes 1 or 2 for AdvanceText. All input is consumed here, so Run ends before it could loop
    // on PartialTag.
    if (nameStart >= s_.size() && (rest.size() == 1 || closing)) {
      Emit(s_.size());
      c_.state = C::State::PartialTag;
      c_.partial = static_cast<std::uint8_t>(nameStart - lt);
      return;
    }
    // Not a tag, as in "a < b": only the "<" is passed, and scanning goes on in text right after
    // it.
    if (!IsLetter(s_[nameStart])) return Emit(lt + 1);
    std::size_t nameEnd = NameEnd(nameStart);
    C::Element element = ElementNamed(s_.substr(nameStart, nameEnd - nameStart));
    Emit(nameEnd);
    c_ = C{};
    c_.state = C::State::Tag;
    // A closing tag counts as Other, so that EndTag returns to text after "</script>" instead of
    // entering script content again.
    c_.element = closing ? C::Element::Other : element;
  }

  void ScanComment() {
    std::size_t end = s_.find("-->", i_);
    if (end == std::string_view::npos) {
      i_ = s_.size();
      return;
    }
    i_ = end + 3;
    c_.state = C::State::Text;
  }

  // Called with i_ on the ">". The element kept since the tag's name picks the state of the
  // content, and is kept on for the raw states because ScanRawText needs it to find the end tag.
  void EndTag() {
    ++i_;
    out_ += '>';
    C::Element element = c_.element;
    c_ = C{};
    switch (element) {
      case C::Element::Script: c_.state = C::State::Script; break;
      case C::Element::Style: c_.state = C::State::Style; break;
      case C::Element::Textarea:
      case C::Element::Title: c_.state = C::State::RcData; break;
      case C::Element::Other: c_.state = C::State::Text; return;
    }
    c_.element = element;
  }

  Error ScanTag() {
    char c = s_[i_];
    if (IsSpace(c)) return Emit(i_ + 1), Error{};
    if (c == '>') return EndTag(), Error{};
    if (c == '/') {
      // Forgets the last name, so "a/=b" is an error. A slash does not close the element: after
      // "<script/>" script content still follows.
      c_.attr = C::AttrKind::None;
      return Emit(i_ + 1), Error{};
    }
    if (c == '=') {
      // White space leaves attr alone, so "href = x" is accepted, while a second "=" after a
      // finished value ends up here.
      if (c_.attr == C::AttrKind::None) return Error("attribute value without an attribute name");
      Emit(i_ + 1);
      c_.state = C::State::BeforeValue;
      return {};
    }
    std::size_t end = i_;
    while (end < s_.size() && !IsSpace(s_[end]) && s_[end] != '=' && s_[end] != '>' && s_[end] != '/') {
      if (s_[end] == '"' || s_[end] == '\'' || s_[end] == '<') {
        return Error(fmt::format("\"{}\" in attribute name", s_[end]));
      }
      ++end;
    }
    // The loop has taken at least one character, since the characters that stop it were handled
    // above.
    c_.attr = AttrKindOf(s_.substr(i_, end - i_));
    Emit(end);
    return {};
  }

  void ScanBeforeValue() {
    char c = s_[i_];
    if (IsSpace(c)) return Emit(i_ + 1);
    if (c == '>') return EndTag();
    c_.state = C::State::Attr;
    c_.url = C::UrlPart::Start;
    c_.js = C::JsPart::Expression;
    if (c == '"' || c == '\'') {
      c_.quote = c == '"' ? C::Quote::Double : C::Quote::Single;
      Emit(i_ + 1);
    } else {
      // Nothing is consumed: the character at hand belongs to the value, and ScanAttr reads it
      // next.
      c_.quote = C::Quote::Unquoted;
    }
  }

  // Handles the part of a value that lies in this text. With no end in sight the state stays Attr,
  // and url and js carry what was learnt on to the next action and text.
  void ScanAttr() {
    std::size_t end = c_.quote == C::Quote::Double   ? s_.find('"', i_)
                      : c_.quote == C::Quote::Single ? s_.find('\'', i_)
                                                     : s_.find_first_of(" \t\n\r\f>", i_);
    std::size_t valueEnd = end == std::string_view::npos ? s_.size() : end;
    std::string_view value = s_.substr(i_, valueEnd - i_);
    if (c_.attr == C::AttrKind::Url) c_.url = AdvanceUrl(c_.url, value);
    if (c_.attr == C::AttrKind::Js) c_.js = AdvanceJs(c_.js, value);
    Emit(valueEnd);
    if (end == std::string_view::npos) return;
    // A closing quote belongs to the value, but what ends an unquoted value is left for ScanTag,
    // which must see a ">" to end the tag.
    if (c_.quote != C::Quote::Unquoted) Emit(end + 1);
    C::Element element = c_.element;
    c_ = C{};
    c_.state = C::State::Tag;
    c_.element = element;
  }

  // Passes everything up to the matching end tag as content, so "<b>" in a script opens no tag.
  // The end tag is printed through its name, and ScanTag takes the rest up to ">".
  void ScanRawText() {
    std::string_view name = EndTagName(c_.element);
    std::size_t end = FindEndTag(s_, i_, name);
    std::size_t contentEnd = end == std::string_view::npos ? s_.size() : end;
    if (c_.state == C::State::Script) c_.js = AdvanceJs(c_.js, s_.substr(i_, contentEnd - i_));
    Emit(contentEnd);
    if (end == std::string_view::npos) return;
    Emit(end + 2 + name.size());
    c_ = C{};
    c_.state = C::State::Tag;
  }
};

// An action right after "name=" starts an unquoted value.
C Nudge(C c) {
  if (c.state != C::State::BeforeValue) return c;
  c.state = C::State::Attr;
  c.quote = C::Quote::Unquoted;
  c.url = C::UrlPart::Start;
  c.js = C::JsPart::Expression;
  return c;
}

// Finds one context that stands for both, or none. The result may know less than either input; a
// later action that needs the lost detail is then refused.
std::optional<C> Join(C a, C b) {
  if (a == b) return a;
  C urlAgnostic = a;
  urlAgnostic.url = b.url;
  // Only the URL part differs. This is accepted for now, and ChooseFor fails if an action follows
  // before a "?" or "#" settles it.
  if (urlAgnostic == b) {
    a.url = C::UrlPart::Ambiguous;
    return a;
  }
  C attrAgnostic = a;
  attrAgnostic.attr = b.attr;
  // Covers `<input {{if .x}}checked{{end}}>`: one branch has just named an attribute and the other
  // has not, so no name is remembered.
  if (a.state == C::State::Tag && attrAgnostic == b) {
    a.attr = C::AttrKind::None;
    return a;
  }
  // Covers `x={{if .a}}{{.b}}{{end}}`: the body has begun an unquoted value, the empty branch
  // still stands before it, and nudging makes them equal.
  if (a.state == C::State::BeforeValue || b.state == C::State::BeforeValue) {
    C na = Nudge(a), nb = Nudge(b);
    if (na == nb) return na;
  }
  return std::nullopt;
}

struct Choice {
  Escaper escaper;
  Delimiter delimiter;
};

Result<Choice> ChooseFor(const C& c) {
  switch (c.state) {
    case C::State::Text:
    case C::State::RcData: return Choice{Escaper::Html, Delimiter::None};
    case C::State::Comment: return Choice{Escaper::Drop, Delimiter::None};
    case C::State::PartialTag: return Fail(Error("an action right after \"<\" could form a tag name"));
    case C::State::Tag: return Fail(Error("an action inside a tag may only stand in an attribute value"));
    case C::State::BeforeValue: break;
    case C::State::Script:
    case C::State::Style:
    case C::State::Attr: {
      Delimiter delimiter = c.state != C::State::Attr       ? Delimiter::None
                            : c.quote == C::Quote::Unquoted ? Delimiter::Unquoted
                                                            : Delimiter::Quoted;
      // Script and style content is treated like a value of the matching attribute kind, with no
      // delimiter to escape for.
      C::AttrKind kind = c.state == C::State::Script  ? C::AttrKind::Js
                         : c.state == C::State::Style ? C::AttrKind::Css
                                                      : c.attr;
      switch (kind) {
        case C::AttrKind::None:
        case C::AttrKind::Plain: return Choice{Escaper::Attr, delimiter};
        case C::AttrKind::Html: return Choice{Escaper::HtmlInAttr, delimiter};
        case C::AttrKind::Css: return Choice{Escaper::Css, delimiter};
        case C::AttrKind::Js:
          return Choice{c.js == C::JsPart::Expression ? Escaper::JsValue : Escaper::JsString, delimiter};
        case C::AttrKind::Url:
          switch (c.url) {
            case C::UrlPart::Start: return Choice{Escaper::UrlStart, delimiter};
            case C::UrlPart::PreQuery: return Choice{Escaper::UrlPath, delimiter};
            case C::UrlPart::QueryOrFragment: return Choice{Escaper::UrlQuery, delimiter};
            case C::UrlPart::Ambiguous:
              return Fail(Error("an action in a URL whose part (path or query) depends on an earlier branch"));
          }
      }
    }
  }
  // Only BeforeValue gets here. Nudge turns it into Attr, so the call recurses once.
  return ChooseFor(Nudge(c));
}

// Where a called template (analysed from element text) may write: element
// text, or <title>/<textarea> content, where everything it prints is text
// escaped as in element text.
bool IsText(const C& c) { return c.state == C::State::Text || c.state == C::State::RcData; }

// Looks into parenthesised pipelines too, where embed could otherwise hide from the check in
// Visit.
bool UsesEmbed(const Pipeline& pipeline) {
  return std::any_of(pipeline.commands.begin(), pipeline.commands.end(), [](const Command& command) {
    return std::any_of(command.operands.begin(), command.operands.end(), [](const Operand& op) {
      return op.builtin == Builtin::Embed || (op.sub && UsesEmbed(*op.sub));
    });
  });
}

class Chooser {
 public:
  explicit Chooser(const Template& t) : t_(t) {}

  Result<C> Walk(std::vector<Node>& nodes, C c) {
    for (Node& node : nodes) {
      Result<C> next = Visit(node, c);
      if (!next) return next;
      c = *next;
    }
    return c;
  }

  Error At(int line, std::string_view message) const {
    return Error(fmt::format("template: {}:{}: {}", t_.file, line, message));
  }

 private:
  const Template& t_;

  Result<C> Visit(Node& node, C c) {
    if (node.kind != Node::Kind::Text && UsesEmbed(node.pipeline) && !IsText(c)) {
      return Fail(At(node.line, "embed may only stand in element text"));
    }
    switch (node.kind) {
      case Node::Kind::Text: {
        // A range body may be walked twice, and AdvanceText appends, so without clearing the text
        // would be printed double.
        node.text.clear();
        Result<C> after = AdvanceText(c, node.source, node.text);
        if (!after) return Fail(At(node.line, after.error().Text()));
        return after;
      }
      case Node::Kind::Action: {
        if (!node.pipeline.declared.empty()) return c;  // prints nothing
        Result<Choice> choice = ChooseFor(c);
        if (!choice) return Fail(At(node.line, choice.error().Text()));
        node.escaper = choice->escaper;
        node.delimiter = choice->delimiter;
        // An action leaves the context as it was, except that right after "name=" the unquoted
        // value has now begun.
        return Nudge(c);
      }
      case Node::Kind::Call:
        if (!IsText(c)) return Fail(At(node.line, "{{template}} may only stand in element text"));
        // The called template must itself end in element text, so the context goes on unchanged.
        return c;
      case Node::Kind::If:
      case Node::Kind::With: return Branches(node, c, node.kind == Node::Kind::If ? "{{if}}" : "{{with}}");
      case Node::Kind::Range: return Loop(node, c);
    }
    return c;
  }

  // Both branches start from the same context. Without an {{else}} the second list is empty and
  // ends where it began, so the body must then be joinable with c itself.
  Result<C> Branches(Node& node, C c, std::string_view action) {
    Result<C> body = Walk(node.body, c);
    if (!body) return body;
    Result<C> otherwise = Walk(node.otherwise, c);
    if (!otherwise) return otherwise;
    std::optional<C> joined = Join(*body, *otherwise);
    if (!joined) return Fail(At(node.line, fmt::format("the branches of {} end in different HTML contexts", action)));
    return *joined;
  }

  Result<C> Loop(Node& node, C c) {
    Result<C> body = Walk(node.body, c);
    if (!body) return body;
    // In `href="{{range .x}}?a={{.}}{{end}}"` the body starts at Start and ends in
    // QueryOrFragment. The joined start is Ambiguous; walked from there the body ends in
    // QueryOrFragment again, which joins back to Ambiguous, so the loop is stable.
    if (*body != c) {
      // The body runs again after itself: it must work from both contexts.
      std::optional<C> start = Join(c, *body);
      if (!start) return Fail(At(node.line, "the body of {{range}} ends in another HTML context than it starts"));
      // This walk overwrites the escapers chosen by the first one, so the nodes keep choices that
      // fit the joined context.
      body = Walk(node.body, *start);
      if (!body) return body;
      if (Join(*start, *body) != start) {
        return Fail(At(node.line, "the body of {{range}} ends in another HTML context than it starts"));
      }
    }
    // Starts from c and not from the body's end, as it stands for a loop whose body did not run.
    Result<C> otherwise = Walk(node.otherwise, c);
    if (!otherwise) return otherwise;
    std::optional<C> joined = Join(*body, *otherwise);
    if (!joined) return Fail(At(node.line, "the branches of {{range}} end in different HTML contexts"));
    return *joined;
  }
};

int LastLine(const std::vector<Node>& nodes) {
  int line = 1;
  for (const Node& node : nodes) line = std::max(line, node.line);
  return line;
}

}  // namespace

Result<HtmlContext> AdvanceText(HtmlContext c, std::string_view text, std::string& printed) {
  if (c.state != C::State::PartialTag) return TextScanner(c, text, printed).Run();
  // Finish the "<" or "</" that the text before left open; it is printed already.
  std::string joined = std::string("</").substr(0, c.partial).append(text);
  // Take "<" followed, after a template comment, by "b>". The scan of "<b>" prints all three
  // characters again, so the first one is erased and "b>" remains. The erasure is done only if the
  // scan did print them.
  std::size_t before = printed.size();
  Result<C> after = TextScanner(C{}, joined, printed).Run();
  if (printed.compare(before, c.partial, joined, 0, c.partial) == 0) printed.erase(before, c.partial);
  return after;
}

Error ChooseEscapers(Template& t) {
  Chooser chooser(t);
  Result<C> end = chooser.Walk(t.body, C{});
  if (!end) return end.error();
  // Text that ends in a bare "<" fails here as well, since its state is PartialTag.
  if (end->state != C::State::Text) {
    return chooser.At(LastLine(t.body), "the template ends inside a tag, attribute, script, style or comment");
  }
  return {};
}

}  // namespace platform::view::detail
