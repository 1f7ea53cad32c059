/*
 * Runs the validator and the translator together on a small described record. The description of
 * Sample attaches rules to a name, a link and a list; the tests fill such a record, validate it
 * and compare the failures, or pass them on to a translator loaded with the Russian messages. The
 * remaining tests call the translator directly to check plural choice, refused registrations, the
 * fallback text and placeholders.
 */
#include "platform/validate/validator.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/validate/russian.hpp"

namespace {

// ID and Flag have types that the validator's static_assert would reject if they carried rules, so
// compiling this also shows that fields without rules are skipped.
struct Sample {
  long long ID = 0;
  std::string Name;
  std::string Link;
  std::string Free;  // no rules: never examined
  std::vector<std::string> Items;
  bool Flag = false;
};

}  // namespace

// Must be visible before the first Validate call on a Sample, which reads its name and fields at
// compile time.
template <>
struct platform::record::Describe<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order here is the order of reported failures. The first string of a Field is the name that
  // failures carry, and the last one is its rule list.
  static constexpr auto fields = std::tuple{
      Field{"ID", &Sample::ID},
      Field{"Name", &Sample::Name, "name", "required,max=3"},
      Field{"Link", &Sample::Link, "link", "uri"},
      Field{"Free", &Sample::Free, "free"},
      Field{"Items", &Sample::Items, "item", "max=2"},
      Field{"Flag", &Sample::Flag, "flag"},
  };
};

namespace platform::validate {
namespace {

Sample sample(std::string name, std::string link, std::vector<std::string> items = {}) {
  Sample s;
  s.Name = std::move(name);
  s.Link = std::move(link);
  s.Items = std::move(items);
  return s;
}

TEST(Validator, ReportsFirstFailurePerFieldInFieldOrder) {
  Validator validator;
  Sample record = sample("", "relative", {"a", "b", "c"});
  // A thousand characters in a field without rules must add no failure.
  record.Free = std::string(1000, 'x');
  std::vector<Failure> expected{
      {.recordName = "Sample",
       .fieldName = "Name",
       .displayName = "Name",
       .rule = "required",
       .param = "",
       .kind = Kind::Text},
      {.recordName = "Sample",
       .fieldName = "Link",
       .displayName = "Link",
       .rule = "uri",
       .param = "",
       .kind = Kind::Text},
      {.recordName = "Sample",
       .fieldName = "Items",
       .displayName = "Items",
       .rule = "max",
       .param = "2",
       .kind = Kind::List},
  };
  EXPECT_EQ(validator.Validate(record), expected);
}

TEST(Validator, NothingFailsOnAValidRecord) {
  Validator validator;
  // "Дом" is three characters but six bytes, so it meets max=3 only because code points are
  // counted.
  EXPECT_TRUE(validator.Validate(sample("Дом", "/x", {"a"})).empty());
}

TEST(Validator, DisplayNameFunctionNamesTheField) {
  Validator validator;
  validator.RegisterDisplayNameFunc(
      [](const FieldInfo& field) { return std::string(field.recordName) + "/" + std::string(field.fieldName); });
  // Four characters break max=3 while the link is valid, which leaves exactly one failure. The
  // function changes displayName only.
  auto failures = validator.Validate(sample("long", "/x"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].displayName, "Sample/Name");
  EXPECT_EQ(failures[0].fieldName, "Name");
  EXPECT_EQ(failures[0].rule, "max");
  EXPECT_EQ(failures[0].param, "3");
}

TEST(Translator, ChoosesThePluralVariantForTheLimit) {
  auto trans = Translator::New("ru");
  ASSERT_TRUE(trans.has_value());
  Validator validator;
  // An Error converts to true when it holds one, so ASSERT_FALSE means that registration
  // succeeded.
  ASSERT_FALSE(RegisterRussianTranslations(validator, *trans));
  struct Case {
    double n;
    int digits;
    const char* phrase;
  };
  // The last two digits decide: 21 takes "one" but 11 takes "many", and 22 takes "few" but 112
  // takes "many". A fraction takes "other" and is written with the Russian decimal comma.
  for (const Case& c : {Case{1, 0, "1 символ"}, Case{2, 0, "2 символа"}, Case{5, 0, "5 символов"},
                        Case{11, 0, "11 символов"}, Case{21, 0, "21 символ"}, Case{22, 0, "22 символа"},
                        Case{112, 0, "112 символов"}, Case{255, 0, "255 символов"}, Case{1.5, 1, "1,5 символы"}}) {
    auto phrase = trans->C("max-string-character", c.n, c.digits);
    ASSERT_TRUE(phrase.has_value()) << phrase.error().Text();
    EXPECT_EQ(*phrase, c.phrase);
  }
}

TEST(Translator, RussianMessagesForEveryRuleAndKind) {
  auto trans = Translator::New("ru");
  ASSERT_TRUE(trans.has_value());
  Validator validator;
  ASSERT_FALSE(RegisterRussianTranslations(validator, *trans));
  // The empty link fails uri even though that field is not required, so all three fields with
  // rules fail, in field order.
  auto failures = validator.Validate(sample("", "", {"a", "b", "c"}));
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(trans->Translate(failures[0]), "Name обязательное поле");
  EXPECT_EQ(trans->Translate(failures[1]), "Link должен быть URI");
  EXPECT_EQ(trans->Translate(failures[2]), "Items должен содержать максимум 2 элемента");
  failures = validator.Validate(sample("abcd", "/"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(trans->Translate(failures[0]), "Name должен содержать максимум 3 символа");
}

TEST(Translator, RegisteringTwiceIsAnError) {
  auto trans = Translator::New("ru");
  ASSERT_TRUE(trans.has_value());
  Validator validator;
  ASSERT_FALSE(RegisterRussianTranslations(validator, *trans));
  // The second run already fails at its first pattern, because the key "required" is taken.
  EXPECT_TRUE(RegisterRussianTranslations(validator, *trans));
}

TEST(Translator, RefusesACategoryTheLocaleLacks) {
  auto trans = Translator::New("en");
  ASSERT_TRUE(trans.has_value());
  EXPECT_TRUE(trans->AddCardinal("k", "{0} x", "few"));
  // The refused call above does not block the key for a category that English has.
  EXPECT_FALSE(trans->AddCardinal("k", "{0} x", "one"));
}

TEST(Translator, WithoutAMessageFallsBackToAPlainDescription) {
  auto trans = Translator::New("ru");
  ASSERT_TRUE(trans.has_value());
  // No messages are registered, so Translate has to fall back. The display name differs from the
  // field name to show which of them the fallback prints.
  Failure failure{.recordName = "Sample",
                  .fieldName = "Name",
                  .displayName = "Имя",
                  .rule = "required",
                  .param = "",
                  .kind = Kind::Text};
  EXPECT_EQ(trans->Translate(failure),
            "Key: 'Sample.Name' Error:Field validation for 'Name' failed on the 'required' tag");
}

TEST(Translator, FillsPlaceholders) {
  auto trans = Translator::New("ru");
  ASSERT_TRUE(trans.has_value());
  // Covers placeholders out of order, one without a param and one that is not a digit; the last
  // two must stay as written.
  ASSERT_FALSE(trans->Add("p", "{1} и {0}, {2} {x}"));
  auto text = trans->T("p", {"a", "b"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "b и a, {2} {x}");
  EXPECT_FALSE(trans->T("missing", {}).has_value());
}

}  // namespace
}  // namespace platform::validate
