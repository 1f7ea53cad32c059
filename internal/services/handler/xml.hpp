#pragma once

#include <string>
#include <string_view>

namespace services::handler {

// Appends text as XML character data or an attribute value: markup escaped,
// and whatever XML 1.0 cannot carry (controls, U+FFFE, U+FFFF, bytes that
// are no UTF-8) replaced by U+FFFD, so that no stored text breaks a document.
void AppendXmlEscaped(std::string& out, std::string_view text);

// <name>text</name>, the text escaped.
void AppendXmlElement(std::string& out, std::string_view name, std::string_view text);

}  // namespace services::handler
