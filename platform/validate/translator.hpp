#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/validate/failure.hpp"

namespace platform::validate {

class Translator;

// Composes the message of one failure from the translator's patterns.
using MessageFunc = std::function<Result<std::string>(const Translator&, const Failure&)>;

// The messages of one locale: patterns with "{0}", "{1}" ... placeholders,
// plural variants chosen by the locale's cardinal rules, numbers in the
// locale's format, and for each rule the function that writes its message.
class Translator {
 public:
  static Result<Translator> New(std::string_view locale);

  Translator(Translator&&) noexcept;
  Translator& operator=(Translator&&) noexcept;
  ~Translator();

  const std::string& Locale() const;

  Error Add(std::string key, std::string pattern);
  // One plural variant of key: category is one of the locale's cardinal
  // categories ("one", "few", "many", "other", ...).
  Error AddCardinal(std::string key, std::string pattern, std::string_view category);

  // The pattern of key with params in place of "{0}", "{1}" ...
  Result<std::string> T(std::string_view key, std::initializer_list<std::string_view> params) const;
  // number written with fractionDigits digits after the point, in the
  // variant of key that its plural category selects.
  Result<std::string> C(std::string_view key, double number, int fractionDigits) const;

  void SetMessage(std::string rule, MessageFunc message);
  // The failure's message; without a message for its rule (or when composing
  // it fails) a plain English description.
  std::string Translate(const Failure& failure) const;

 private:
  struct State;
  explicit Translator(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::validate
