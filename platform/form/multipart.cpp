/*
 * Splits a multipart/form-data body into its parts and hands out either the text parts or the
 * single file part under a key. Both public parsers run the same walk, which takes the boundary
 * from the content type, steps from delimiter to delimiter, and gives each named form-data part to
 * a callback. Everything works on views into the body with a moving position, and data is copied
 * when a callback keeps it. An error anywhere in the walk discards what was collected so far.
 */
#include "platform/form/multipart.hpp"

#include <algorithm>

#include "platform/form/fields.hpp"
#include "platform/form/quote.hpp"
#include "platform/text/text.hpp"

namespace platform::form {

namespace {

constexpr std::string_view crlf = "\r\n";

bool isTokenChar(char c) {
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && separators.find(c) == std::string_view::npos;
}

// Cuts the longest run of token characters off the front of text. The result is empty when text
// starts with something else, so callers have to check for that.
std::string_view takeToken(std::string_view& text) {
  std::size_t end = 0;
  while (end < text.size() && isTokenChar(text[end])) ++end;
  std::string_view token = text.substr(0, end);
  text.remove_prefix(end);
  return token;
}

// A quoted string at the start of text, unquoted; nullopt when unterminated.
std::optional<std::string> takeQuoted(std::string_view& text) {
  std::string out;
  // Starts at 1 because the caller has seen the opening quote at 0. The caller's view moves only
  // once the closing quote is found, so an unterminated string can still be shown whole in the
  // error.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return out;
    }
    // A backslash makes the next character literal: "a\"b" yields a"b, and the inner quote does
    // not end the string.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return std::nullopt;
}

Error malformed(std::string_view what, std::string_view text) {
  return Error("multipart: malformed " + std::string(what) + " " + Quote(text));
}

struct Disposition {
  bool formData = false;
  // Unset when the header has no name parameter, which makes the walk skip the part; name="" is
  // set and is passed on.
  std::optional<std::string> name;
  std::string filename;  // empty for a text part
  std::string contentType;
};

// Works on the header value after the colon. The semicolon stays at the front of the parameters,
// because ParseParams expects one before each of them.
Result<Disposition> parseDisposition(std::string_view value) {
  std::size_t semicolon = value.find(';');
  Disposition disposition;
  disposition.formData = text::LowerAscii(text::Trim(value.substr(0, semicolon), text::kBlank)) == "form-data";
  auto params = ParseParams(semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon));
  if (!params) return Fail(params.error());
  for (auto& [name, paramValue] : *params) {
    if (name == "name") {
      // A repeated name overwrites the earlier one, while for the file name the first non-empty
      // value stays.
      disposition.name = std::move(paramValue);
    } else if ((name == "filename" || name == "filename*") && disposition.filename.empty()) {
      disposition.filename = std::move(paramValue);
    }
  }
  return disposition;
}

// Reads the header lines of one part, up to and including the empty line.
Result<Disposition> readPartHeaders(std::string_view body, std::size_t& pos) {
  // On success pos is left on the first byte of the part's data.
  Disposition disposition;
  for (;;) {
    std::size_t end = body.find(crlf, pos);
    if (end == std::string_view::npos) return Fail(Error("multipart: unexpected end of body in part headers"));
    std::string_view line = body.substr(pos, end - pos);
    pos = end + crlf.size();
    if (line.empty()) return disposition;
    std::size_t colon = line.find(':');
    // A line without a colon gets an empty name and fails the check below, as does a folded line,
    // since a leading space is no token character.
    std::string_view name = colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar))
      return Fail(malformed("part header", line));
    if (text::LowerAscii(name) == "content-disposition") {
      auto parsed = parseDisposition(line.substr(colon + 1));
      if (!parsed) return Fail(parsed.error());
      // The parsed value replaces the whole struct, so a Content-Type line that came before this
      // one must be carried over. With the headers in the other order, the branch below fills it
      // in afterwards.
      parsed->contentType = std::move(disposition.contentType);
      disposition = std::move(*parsed);
    } else if (text::LowerAscii(name) == "content-type") {
      disposition.contentType = std::string(text::Trim(line.substr(colon + 1), text::kBlank));
    }
  }
}

}  // namespace

// Each round consumes one "; name=value" from the front of the view. For "; a=1; b=\"x y\"" the
// first round stores a and 1 and leaves "; b=...", the second stores b and x y, and the third
// finds nothing left and returns.
Result<std::vector<Pair>> ParseParams(std::string_view params) {
  std::vector<Pair> parsed;
  for (;;) {
    params = text::Trim(params, text::kBlank);
    if (params.empty()) return parsed;
    if (params.front() != ';') return Fail(malformed("parameters", params));
    params = text::Trim(params.substr(1), text::kBlank);
    if (params.empty()) return parsed;  // a trailing ";" is harmless
    std::string_view name = takeToken(params);
    params = text::Trim(params, text::kBlank);
    if (name.empty() || !params.starts_with('=')) return Fail(malformed("parameters", params));
    params = text::Trim(params.substr(1), text::kBlank);
    std::string value;
    if (params.starts_with('"')) {
      auto quoted = takeQuoted(params);
      if (!quoted) return Fail(malformed("parameters", params));
      value = std::move(*quoted);
    } else {
      value = std::string(takeToken(params));
      // A bare value must have at least one character; an empty value has to be written as "".
      if (value.empty()) return Fail(malformed("parameters", params));
    }
    parsed.push_back(Pair{text::LowerAscii(name), std::move(value)});
  }
}

namespace {

// Calls onPart(disposition, data) for every part of a multipart/form-data
// body, in order; onPart returns an error to stop the walk with it.
template <class OnPart>
Error walkMultipart(std::string_view contentType, std::string_view body, OnPart onPart) {
  std::size_t semicolon = contentType.find(';');
  auto params = ParseParams(semicolon == std::string_view::npos ? std::string_view{} : contentType.substr(semicolon));
  if (!params) return params.error();
  // An exact comparison is enough, as ParseParams has put the names in lower case.
  auto boundaryParam = std::find_if(params->begin(), params->end(), [](const Pair& p) { return p.key == "boundary"; });
  if (boundaryParam == params->end() || boundaryParam->value.empty()) return Error("multipart: boundary missing");
  // MIME caps boundaries at 70 characters; the cap also keeps the search for them linear.
  if (boundaryParam->value.size() > 70) return Error("multipart: boundary longer than 70 characters");

  const std::string delimiter = "--" + boundaryParam->value;
  // The line break before a delimiter belongs to the delimiter, so it never ends up in the data of
  // the part it closes.
  const std::string nextDelimiter = std::string(crlf) + delimiter;
  // The first delimiter opens the body, or ends a preamble line.
  std::size_t pos = 0;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else if (std::size_t found = body.find(nextDelimiter); found != std::string_view::npos) {
    pos = found + nextDelimiter.size();
  } else {
    return Error("multipart: no opening boundary");
  }

  for (;;) {
    // At the top of the loop pos is just behind a delimiter. What follows tells them apart: "--"
    // closes the body, while optional blanks and a line break open another part.
    if (body.substr(pos).starts_with("--")) return Error();  // the closing delimiter; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with(crlf)) {
      return pos >= body.size() ? Error("multipart: missing final boundary")
                                : Error("multipart: malformed boundary line");
    }
    pos += crlf.size();
    auto disposition = readPartHeaders(body, pos);
    if (!disposition) return disposition.error();
    // An empty part still has the delimiter's line break after its headers, so end equals pos and
    // the data is empty.
    std::size_t end = body.find(nextDelimiter, pos);
    if (end == std::string_view::npos) return Error("multipart: missing final boundary");
    // Parts of another disposition or without a name are passed over, but their headers and
    // closing delimiter must still be well formed.
    if (disposition->formData && disposition->name) {
      if (auto err = onPart(*disposition, body.substr(pos, end - pos))) return err;
    }
    pos = end + nextDelimiter.size();
  }
}

}  // namespace

const Error ErrNoFile("multipart: no file part");
const Error ErrManyFiles("multipart: more than one file part");
const Error ErrFileTooLarge("multipart: file part too large");

Result<std::vector<Pair>> ParseMultipart(std::string_view contentType, std::string_view body) {
  std::vector<Pair> parts;
  auto err = walkMultipart(contentType, body, [&](Disposition& disposition, std::string_view data) {
    // The name can be moved out because the walk does not read the disposition again after the
    // callback. A part with filename="" counts as text.
    if (disposition.filename.empty()) parts.push_back(Pair{std::move(*disposition.name), std::string(data)});
    return Error();
  });
  if (err) return Fail(err);
  return parts;
}

Result<FilePart> ParseMultipartFile(std::string_view contentType, std::string_view body, std::string_view key,
                                    std::size_t maxBytes) {
  std::optional<FilePart> file;
  auto err = walkMultipart(contentType, body, [&](Disposition& disposition, std::string_view data) {
    if (disposition.filename.empty() || *disposition.name != key) return Error();
    // Returning an error stops the walk, so a second match is refused without reading further.
    // Whichever limit is met first decides the error.
    if (file) return ErrManyFiles;
    // Checked before the data is copied; exactly maxBytes is accepted.
    if (data.size() > maxBytes) return ErrFileTooLarge;
    file = FilePart{std::move(*disposition.name), std::move(disposition.filename), std::move(disposition.contentType),
                    std::string(data)};
    return Error();
  });
  if (err) return Fail(err);
  if (!file) return Fail(ErrNoFile);
  return std::move(*file);
}

}  // namespace platform::form
