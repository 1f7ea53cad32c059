/*
 * Stores the message patterns of one locale and turns failures into text, with ICU choosing plural
 * categories and writing numbers. Registration fills three maps: plain patterns, plural variants
 * by key and category, and message functions by rule. Translate finds the function for the failed
 * rule, and that function can call back into T and C to fill the patterns. All data sits behind
 * one owning pointer, so a moved-from Translator may only be destroyed or assigned to.
 */
#include "platform/validate/translator.hpp"

#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

namespace platform::validate {

// Defined here, which keeps the ICU types out of the header. The maps compare with std::less<>, so
// a string_view can be looked up without building a string.
struct Translator::State {
  std::string locale;
  std::unique_ptr<icu::PluralRules> plurals;
  icu::number::LocalizedNumberFormatter numbers;
  std::map<std::string, std::string, std::less<>> patterns;
  // The outer key names the message, the inner one the plural category.
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> cardinals;
  std::map<std::string, MessageFunc, std::less<>> messages;
};

namespace {

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

Error icuError(std::string_view what, UErrorCode status) {
  return Error(fmt::format("translator: {}: {}", what, u_errorName(status)));
}

// Replaces "{N}" by params[N]; other text, and a "{N}" without such a param, stays.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> params) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only one digit is recognised: "{10}" stays as it is, because the character after the 1 is
    // not a closing brace.
    bool placeholder = pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' && pattern[i + 1] >= '0' &&
                       static_cast<std::size_t>(pattern[i + 1] - '0') < params.size();
    if (placeholder) {
      // Inserted text is not scanned again, so a display name that contains "{1}" appears
      // literally.
      out += params.begin()[pattern[i + 1] - '0'];
      // Stops on the closing brace, which the loop's own increment then passes.
      i += 2;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

Translator::Translator(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because destroying the unique_ptr needs the
// complete State.
Translator::Translator(Translator&&) noexcept = default;
Translator& Translator::operator=(Translator&&) noexcept = default;
Translator::~Translator() = default;

Result<Translator> Translator::New(std::string_view locale) {
  // The temporary string supplies the terminating null that a string_view does not promise.
  icu::Locale icuLocale(std::string(locale).c_str());
  if (icuLocale.isBogus()) return Fail(Error(fmt::format("translator: unknown locale {:?}", locale)));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> plurals(icu::PluralRules::forLocale(icuLocale, status));
  if (U_FAILURE(status)) return Fail(icuError("plural rules", status));
  auto state = std::make_unique<State>(State{
      .locale = std::string(locale),
      .plurals = std::move(plurals),
      .numbers = icu::number::NumberFormatter::withLocale(icuLocale),
      .patterns = {},
      .cardinals = {},
      .messages = {},
  });
  return Translator(std::move(state));
}

const std::string& Translator::Locale() const { return state_->locale; }

Error Translator::Add(std::string key, std::string pattern) {
  if (state_->patterns.contains(key)) return Error(fmt::format("translator: {:?} is already registered", key));
  state_->patterns.emplace(std::move(key), std::move(pattern));
  return {};
}

Error Translator::AddCardinal(std::string key, std::string pattern, std::string_view category) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString keyword =
      icu::UnicodeString::fromUTF8(icu::StringPiece(category.data(), static_cast<int32_t>(category.size())));
  std::unique_ptr<icu::StringEnumeration> keywords(state_->plurals->getKeywords(status));
  if (U_FAILURE(status)) return icuError("plural categories", status);
  bool known = false;
  while (const icu::UnicodeString* next = keywords->snext(status)) known = known || *next == keyword;
  // A category the locale lacks could not be selected by C, so it is refused at registration:
  // "few" fails for "en".
  if (!known) {
    return Error(fmt::format("translator: locale {:?} has no plural category {:?}", state_->locale, category));
  }
  // Creates the entry on first use of key. The category check comes earlier, so a refused category
  // leaves no empty entry behind.
  auto& variants = state_->cardinals[key];
  if (variants.contains(category)) {
    return Error(fmt::format("translator: {:?} is already registered for {:?}", key, category));
  }
  variants.emplace(std::string(category), std::move(pattern));
  return {};
}

Result<std::string> Translator::T(std::string_view key, std::initializer_list<std::string_view> params) const {
  auto pattern = state_->patterns.find(key);
  if (pattern == state_->patterns.end()) return Fail(Error(fmt::format("translator: no pattern {:?}", key)));
  return fill(pattern->second, params);
}

Result<std::string> Translator::C(std::string_view key, double number, int fractionDigits) const {
  auto variants = state_->cardinals.find(key);
  if (variants == state_->cardinals.end()) return Fail(Error(fmt::format("translator: no plural pattern {:?}", key)));
  UErrorCode status = U_ZERO_ERROR;
  // Setting the precision yields a new formatter and leaves the shared one unchanged, which lets C
  // be const.
  auto formatted =
      state_->numbers.precision(icu::number::Precision::fixedFraction(fractionDigits)).formatDouble(number, status);
  if (U_FAILURE(status)) return Fail(icuError("number format", status));
  // The category comes from the formatted number, not the bare double, because visible fraction
  // digits matter: in Russian, 1 is "one" but 1.0 is "other".
  std::string category = utf8(state_->plurals->select(formatted, status));
  std::string numberText = utf8(formatted.toString(status));
  // ICU functions do nothing once status holds a failure, so one check covers both calls above.
  if (U_FAILURE(status)) return Fail(icuError("plural category", status));
  auto variant = variants->second.find(category);
  if (variant == variants->second.end()) {
    return Fail(Error(fmt::format("translator: {:?} has no variant for {:?}", key, category)));
  }
  return fill(variant->second, {numberText});
}

// A later message for the same rule replaces the earlier one, unlike patterns, which refuse a
// repeated key.
void Translator::SetMessage(std::string rule, MessageFunc message) {
  state_->messages.insert_or_assign(std::move(rule), std::move(message));
}

std::string Translator::Translate(const Failure& failure) const {
  if (auto message = state_->messages.find(failure.rule); message != state_->messages.end()) {
    if (auto text = message->second(*this, failure)) return std::move(*text);
  }
  // Uses the field name rather than the display name, so this text does not depend on any
  // display-name function.
  return fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", failure.recordName,
                     failure.fieldName, failure.fieldName, failure.rule);
}

}  // namespace platform::validate
