/*
 * Fills form fields from the child elements of an XML document's root, whatever the root is
 * called. The body is screened for a document type, parsed by pugixml, and then each child element
 * is matched to a target by name and its text converted to the member's type. A repeated element
 * overwrites a plain field but adds to a list. The first failed conversion stops the decoding, and
 * fields stored before it keep their values.
 */
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/form/fields.hpp"
#include "platform/form/quote.hpp"
#include "platform/text/text.hpp"

namespace platform::form {

namespace {

// A document type declaration could declare entities; none is ever accepted.
bool hasDoctype(std::string_view body) {
  // Must stay in lower case, because the comparison lowers the body's characters and not these.
  // The raw bytes are searched, so the sequence is refused inside a comment or CDATA as well.
  static constexpr std::string_view doctype = "<!doctype";
  auto found = std::search(body.begin(), body.end(), doctype.begin(), doctype.end(),
                           [](char a, char b) { return text::LowerAscii(a) == b; });
  return found != body.end();
}

// The character data directly inside an element.
std::string textOf(const pugi::xml_node& element) {
  std::string text;
  // Text can be split over several nodes: a<![CDATA[b]]>c gives "abc". Text inside nested elements
  // is left out.
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// XML's white space.
constexpr std::string_view kXmlSpace = " \t\r\n";

Error conversionError(const Target& target, std::string_view text) {
  return Error(fmt::format("xml: cannot decode {} into field {}", Quote(text), Quote(target.name)));
}

Error assign(const Target& target, std::string text, std::vector<bool>& listStarted, std::size_t index) {
  if (auto* field = std::get_if<std::string*>(&target.member)) {
    **field = std::move(text);
  } else if (auto* flag = std::get_if<bool*>(&target.member)) {
    // White space around a bool or a number is dropped, whereas strings and list items are stored
    // untrimmed.
    auto parsed = ParseBool(text::Trim(text, kXmlSpace));
    if (!parsed) return conversionError(target, text);
    **flag = *parsed;
  } else if (auto* number = std::get_if<std::int64_t*>(&target.member)) {
    std::string_view digits = text::Trim(text, kXmlSpace);
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // from_chars stops at the first character that does not fit, so the end check is what refuses
    // "12x". An empty element is an error for a number.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
      return conversionError(target, text);
    **number = parsed;
  } else {
    // Each repeated element is one item: <Tags>1</Tags><Tags>2</Tags>.
    auto* list = std::get<std::vector<std::string>*>(target.member);
    // The first item of this body replaces the list's old contents; a list whose element never
    // occurs is left alone.
    if (!listStarted[index]) list->clear();
    listStarted[index] = true;
    list->push_back(std::move(text));
  }
  return {};
}

}  // namespace

Error DecodeXML(std::string_view body, std::span<const Target> targets) {
  if (hasDoctype(body)) return Error("xml: a document type declaration is not accepted");
  pugi::xml_document document;
  // Fixing the encoding to UTF-8 keeps pugixml from detecting another one, which the byte search
  // for a document type above would not have understood.
  pugi::xml_parse_result parsed =
      document.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) return Error(fmt::format("xml: {} at offset {}", parsed.description(), parsed.offset));
  pugi::xml_node root = document.document_element();  // a parsed document always has one

  std::vector<bool> listStarted(targets.size(), false);
  for (const pugi::xml_node& element : root.children()) {
    if (element.type() != pugi::node_element) continue;
    auto target = std::find_if(targets.begin(), targets.end(),
                               [&](const Target& t) { return text::EqualFold(t.name, element.name()); });
    if (target == targets.end()) continue;
    std::size_t index = static_cast<std::size_t>(target - targets.begin());
    if (Error err = assign(*target, textOf(element), listStarted, index)) return err;
  }
  return {};
}

}  // namespace platform::form
