// The validator's Russian messages and the fields' display names ("trans": translations).

#include "internal/helpers/trans.hpp"

#include "platform/validate/russian.hpp"

namespace helpers {

// Makes a validator answer in Russian: a translator is created, the messages are registered with
// it, then a function that looks display names up in this table. URL is not listed, so it stays
// "URL".
const std::map<std::string, std::string, std::less<>> fieldNames{
    {"Tag", "Тег"}, {"Title", "Название"}, {"Image", "Картинка"}, {"PublishTime", "Дата публикации"}, {"Text", "Текст"},
};

platform::Result<platform::validate::Translator> GetDefaultTranslator(platform::validate::Validator& v) {
  auto trans = platform::validate::Translator::New("ru");
  if (!trans) return trans;
  // On failure the display names stay unregistered and the caller gets the error, not a
  // translator.
  if (platform::Error err = platform::validate::RegisterRussianTranslations(v, *trans)) return platform::Fail(err);
  v.RegisterDisplayNameFunc([](const platform::validate::FieldInfo& field) {
    auto name = fieldNames.find(field.fieldName);
    return name == fieldNames.end() ? std::string(field.fieldName) : name->second;
  });
  return trans;
}

}  // namespace helpers
