// libFuzzer target for the configuration reader. The first byte seeds the
// sizes of the short reads the file arrives in; the rest is the file. However
// the bytes arrive, the lines handed out are the same, and the settings read
// from the text either come out whole or fail as a whole: because a line
// could not be read, or because a setting with a form of its own is refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/env/env.hpp"
#include "internal/services/env/lines.hpp"
#include "internal/services/env/pieces.hpp"

namespace {

// The lines of text read in pieces of the given sizes (cycled); empty when reading failed.
std::vector<std::string> LinesInPieces(std::string_view text, std::uint8_t seed, bool& failed) {
  std::uint32_t state = seed | 1u;
  services::env::PiecesBuffer pieces(text, [&] {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 16) % 97;
  });
  std::istream input(&pieces);
  std::vector<std::string> lines;
  failed =
      static_cast<bool>(services::env::ForEachLine(input, [&](std::string_view line) { lines.emplace_back(line); }));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  bool failedWhole = false;
  bool failedInPieces = false;
  const auto whole = LinesInPieces(text, 0, failedWhole);
  const auto pieces = LinesInPieces(text, data[0], failedInPieces);
  if (failedWhole != failedInPieces) std::abort();
  if (!failedWhole && whole != pieces) std::abort();

  const auto env = services::env::Parse(text);
  if (env && failedWhole) std::abort();
  // Lines that read well fail only on a setting whose value is refused, which the error names.
  if (!env && !failedWhole) {
    static constexpr std::string_view kCheckedSettings[] = {"SHUTDOWN_TIMEOUT", "SITE_URL", "PAGE_SIZE"};
    const std::string_view reason = env.error().Text();
    if (std::ranges::none_of(kCheckedSettings, [&](std::string_view key) { return reason.contains(key); })) {
      std::abort();
    }
  }
  if (env) {
    for (const auto& line : whole) {
      if (line.size() >= services::env::kMaxLineBytes) std::abort();
    }
    (void)(*env)->GetAppPort();
    (void)(*env)->IsGAEnabled();
    (void)(*env)->GetSiteURL();
    (void)(*env)->GetPageSize();
  }
  return 0;
}
