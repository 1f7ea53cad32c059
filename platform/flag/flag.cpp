/*
 * Parses command-line options whose values are texts. Options are registered with a default; Parse
 * starts from those defaults, overwrites the ones given and keeps the remaining arguments, while
 * ParseOrExit turns a failed parse into a message and an exit code.
 */
#include "platform/flag/flag.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace platform::flag {

namespace {

// A text in double quotes with the escapes of a Go or C string literal, so a
// default with quotes, backslashes or control characters stays readable.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\a': quoted += "\\a"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\v': quoted += "\\v"; break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xD0 would be negative,
        // hence below 0x20, and be escaped. With it, such bytes pass unchanged and 0x01 becomes
        // \x01.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

const std::string& Values::String(std::string_view name) const {
  // Static because a reference is returned; an unknown name reads as an empty text.
  static const std::string unregistered;
  const auto found = values_.find(name);
  return found == values_.end() ? unregistered : found->second;
}

void FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  // Registering a name again replaces its default and usage.
  options_.insert_or_assign(std::move(name), Option{std::move(defaultValue), std::move(usage)});
}

Result<Values> FlagSet::Parse(std::span<const std::string> args) const {
  Values parsed;
  // Holding each registered name from the start lets the look-up below also tell whether an option
  // exists.
  for (const auto& [name, option] : options_) parsed.values_.emplace(name, option.defaultValue);

  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    // The first argument that is no option ends the parsing, so options after it stay in the rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    if (arg == "--") {
      ++next;
      break;
    }
    ++next;

    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Error(fmt::format("bad flag syntax: {}", arg)));

    std::string_view value;
    bool hasValue = false;
    // Splits at the first equals sign: -a=b=c gives "b=c", and -a= gives an empty value, not a
    // missing one.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }

    const auto option = parsed.values_.find(name);
    if (option == parsed.values_.end()) {
      // Reached only for unregistered names, so a registered "h" or "help" is an ordinary option.
      if (name == "h" || name == "help") return Fail(ErrHelp);
      return Fail(Error(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (!hasValue) {
      if (next == args.size()) return Fail(Error(fmt::format("flag needs an argument: -{}", name)));
      // Taken as it stands, even with a leading dash.
      value = args[next++];
    }
    // When an option is repeated, the last value wins.
    option->second.assign(value);
  }
  parsed.rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return parsed;
}

std::string FlagSet::Usage() const {
  std::string usage = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, option] : options_) {
    usage += fmt::format("  -{} string\n    \t{}", name, option.usage);
    if (!option.defaultValue.empty()) usage += fmt::format(" (default {})", Quote(option.defaultValue));
    usage += '\n';
  }
  return usage;
}

Values ParseOrExit(const FlagSet& flags, std::span<const std::string> args) {
  auto parsed = flags.Parse(args);
  if (parsed) return std::move(*parsed);

  const bool help = parsed.error().Is(ErrHelp);
  const std::string message = help ? flags.Usage() : parsed.error().Text() + "\n" + flags.Usage();
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::exit(help ? 0 : 2);
}

}  // namespace platform::flag
