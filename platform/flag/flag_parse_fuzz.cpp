// libFuzzer target: the input, split at NUL bytes, is the argument list after
// the program path. A parse either fails with one of the three problems (or
// the help request) or gives a value and the arguments it did not take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flag/flag.hpp"

namespace {

std::vector<std::string> SplitArguments(std::string_view input) {
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const auto end = input.find('\0', start);
    args.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) return args;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::flag::FlagSet flags = [] {
    platform::flag::FlagSet set("./velnorik");
    set.String("config", "../../config/.env", "path to .env config");
    return set;
  }();
  const auto args = SplitArguments(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto parsed = flags.Parse(args);
  if (!parsed) {
    const std::string_view problem = parsed.error().Text();
    const bool known = parsed.error().Is(platform::flag::ErrHelp) || problem.starts_with("bad flag syntax: ") ||
                       problem.starts_with("flag provided but not defined: -") ||
                       problem.starts_with("flag needs an argument: -");
    if (!known) std::abort();
    return 0;
  }
  if (parsed->Rest().size() > args.size()) std::abort();
  (void)parsed->String("config");
  return 0;
}
