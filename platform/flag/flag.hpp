#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace platform::flag {

// Returned by Parse when the arguments ask for help ("-h", "-help").
inline const Error ErrHelp{"flag: help requested"};

// The option values after a successful parse.
class Values {
 public:
  // The value of a registered option: the one given last, else its default.
  const std::string& String(std::string_view name) const;
  // The arguments after the options: from the first non-option on, or after "--".
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  friend class FlagSet;
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> rest_;
};

// Command-line options with the usual single-dash syntax: "-name value",
// "-name=value", one or two dashes, parsing stops at the first non-option
// argument or after "--".
class FlagSet {
 public:
  // name is the program path as invoked; it heads the usage text.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a text option.
  void String(std::string name, std::string defaultValue, std::string usage);

  // Parses the arguments that follow the program path. Fails with ErrHelp
  // for a help request, otherwise with an error whose text is the one line
  // that names the problem.
  Result<Values> Parse(std::span<const std::string> args) const;

  // "Usage of <name>:" followed by one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Option {
    std::string defaultValue;
    std::string usage;
  };
  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
};

// Parses the command line, or ends the process: usage on standard error and
// status 0 for a help request; the problem, the usage and status 2 for an error.
Values ParseOrExit(const FlagSet& flags, std::span<const std::string> args);

}  // namespace platform::flag
