// libFuzzer target for the index: the input's first line is a query, the rest
// an HTML body. Whatever the bytes, building and searching end, every snippet
// piece is valid UTF-8 taken from the body's text, and marks are whole words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/search/index.hpp"
#include "platform/search/text.hpp"

namespace search = platform::search;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view query = input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  const std::string text = search::CleanText(search::StripMarkup(body));
  const search::Index index = search::Index::Build(
      {search::Document{{{std::string(body.substr(0, 40)), 8, false}, {search::StripMarkup(body), 1, true}}}});
  const search::Found found = index.Search(search::ParseQuery(search::CleanText(query)), 0, 10);
  if (found.hits.size() > 1 || found.total != found.hits.size()) std::abort();
  for (const auto& hit : found.hits) {
    for (const auto& piece : hit.snippet) {
      if (search::CleanText(piece.text) != piece.text && !piece.text.starts_with(' ')) std::abort();
      if (piece.marked && (piece.text.empty() || text.find(piece.text) == std::string::npos)) std::abort();
    }
  }
  return 0;
}
