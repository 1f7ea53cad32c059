/*
 * Puts the Russian wording of the rules into a translator, handing over for each rule its patterns
 * and the function that composes its message. Most rules fill one pattern with the field's display
 * name. The max message takes two steps: the limit selects a plural phrase, which then goes into
 * the sentence. Registration stops at the first error, and what was added before it stays in the
 * translator.
 */
#include "platform/validate/russian.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

namespace platform::validate {

namespace {

struct Variant {
  std::string_view category;
  std::string_view pattern;
};

// The limit of max in the plural form it selects, as in "255 символов".
constexpr std::array<Variant, 4> characterVariants{
    {{"one", "{0} символ"}, {"few", "{0} символа"}, {"many", "{0} символов"}, {"other", "{0} символы"}}};
// Lists need their own noun: 1 элемент, 2 элемента, 5 элементов.
constexpr std::array<Variant, 4> itemVariants{
    {{"one", "{0} элемент"}, {"few", "{0} элемента"}, {"many", "{0} элементов"}, {"other", "{0} элементы"}}};

// The returned function captures views, not copies of the characters, so key and pattern must
// outlive it; the callers here pass literals.
RegisterFunc patterns(std::string_view key, std::string_view pattern) {
  return [=](Translator& trans) { return trans.Add(std::string(key), std::string(pattern)); };
}

Error addVariants(Translator& trans, std::string_view key, const std::array<Variant, 4>& variants) {
  for (const Variant& variant : variants) {
    if (Error err = trans.AddCardinal(std::string(key), std::string(variant.pattern), variant.category)) return err;
  }
  return {};
}

// The limit as a number and the digits it shows after the point ("2.5": 1).
std::pair<double, int> limitOf(std::string_view param) {
  // from_chars leaves value alone when it cannot parse a number, so the limit is then 0.
  double value = 0;
  std::from_chars(param.data(), param.data() + param.size(), value);
  std::size_t point = param.find('.');
  int digits = point == std::string_view::npos ? 0 : static_cast<int>(param.size() - point - 1);
  return {value, digits};
}

// The translator stores this function, so the characters behind key must live at least as long;
// literals do.
MessageFunc simpleMessage(std::string_view key) {
  return [=](const Translator& trans, const Failure& failure) { return trans.T(key, {failure.displayName}); };
}

// For a text field Name with max=3, C gives "3 символа" and T then gives "Name должен содержать
// максимум 3 символа".
Result<std::string> maxMessage(const Translator& trans, const Failure& failure) {
  bool text = failure.kind == Kind::Text;
  auto [limit, digits] = limitOf(failure.param);
  auto phrase = trans.C(text ? "max-string-character" : "max-items-item", limit, digits);
  if (!phrase) return phrase;
  return trans.T(text ? "max-string" : "max-items", {failure.displayName, *phrase});
}

}  // namespace

Error RegisterRussianTranslations(const Validator& validator, Translator& trans) {
  if (Error err = validator.RegisterTranslation("required", trans, patterns("required", "{0} обязательное поле"),
                                                simpleMessage("required"))) {
    return err;
  }
  // These four keys must match the ones maxMessage looks up.
  auto maxPatterns = [](Translator& t) -> Error {
    if (Error err = t.Add("max-string", "{0} должен содержать максимум {1}")) return err;
    if (Error err = addVariants(t, "max-string-character", characterVariants)) return err;
    if (Error err = t.Add("max-items", "{0} должен содержать максимум {1}")) return err;
    return addVariants(t, "max-items-item", itemVariants);
  };
  if (Error err = validator.RegisterTranslation("max", trans, maxPatterns, maxMessage)) return err;
  if (Error err =
          validator.RegisterTranslation("uri", trans, patterns("uri", "{0} должен быть URI"), simpleMessage("uri"))) {
    return err;
  }
  return validator.RegisterTranslation(
      "slug", trans,
      patterns("slug", "{0} должен содержать только латинские буквы, цифры и знаки - _ . ~ и не быть . или .."),
      simpleMessage("slug"));
}

}  // namespace platform::validate
