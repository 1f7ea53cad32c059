/*
 * Checks the Russian validation messages from the form to the finished text. In the form tests a
 * form goes through a validator that SetUp has prepared, and FormatValidateErrors turns the
 * failures into a map from record and field name to message. Those maps are compared whole, so a
 * missing, extra or reworded message fails the test. The other tests give the formatter a
 * hand-made failure or an empty list, or look at the name table and the plural forms directly.
 */
#include "internal/helpers/validate.hpp"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/helpers/trans.hpp"
#include "internal/models/article.hpp"
#include "internal/models/tag.hpp"

namespace helpers {
namespace {

using Messages = std::map<std::string, std::string>;

// The starting point of the article tests: it passes every rule, so a message that appears after a
// change comes from that change alone. The preview and meta fields are left unset because they may
// be empty.
models::ArticleForm validArticle() {
  models::ArticleForm form;
  form.Title = "Заголовок";
  form.Image = "/img/a.png";
  form.URL = "first";
  form.Text = "текст";
  form.PublishTime = "2021-03-05";
  return form;
}

// Appends whole copies of piece, so a character of several bytes is never cut. A count of zero
// gives an empty string.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// GoogleTest builds a new fixture for each test, so no test sees a validator that another one has
// used. SetUp fills trans before the test body runs, and messagesFor relies on that.
class ValidationMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = GetDefaultTranslator(validator);
    // A fatal assertion leaves SetUp before made is dereferenced, and GoogleTest then skips the
    // test body, so trans is not read while empty.
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    trans.emplace(std::move(*made));
  }

  template <class Form>
  Messages messagesFor(const Form& form) {
    return FormatValidateErrors(validator.Validate(form), *trans);
  }

  platform::validate::Validator validator;
  // Optional because the translator comes out of GetDefaultTranslator, which needs the validator
  // first; empty until SetUp has run.
  std::optional<platform::validate::Translator> trans;
};

TEST_F(ValidationMessages, ArticleFormTable) {
  // One character over the limit of 255. The long image case puts "/" in front, which makes 257
  // and keeps the value a valid address, so only the length rule fails.
  const std::string tooLong(256, 'a');
  struct Case {
    const char* what;
    // A plain function pointer: the lambdas in the table capture nothing, and their auto
    // parameters take their types from this signature. That is why the long string is passed in as
    // an argument.
    void (*change)(models::ArticleForm&, const std::string&);
    Messages expected;
  };
  const Case cases[] = {
      {"empty title", [](auto& f, auto&) { f.Title = ""; }, {{"ArticleForm.Title", "Название обязательное поле"}}},
      {"long title",
       [](auto& f, auto& l) { f.Title = l; },
       {{"ArticleForm.Title", "Название должен содержать максимум 255 символов"}}},
      {"relative image",
       [](auto& f, auto&) { f.Image = "img/a.png"; },
       {{"ArticleForm.Image", "Картинка должен быть URI"}}},
      {"long image",
       [](auto& f, auto& l) { f.Image = "/" + l; },
       {{"ArticleForm.Image", "Картинка должен содержать максимум 255 символов"}}},
      {"empty url", [](auto& f, auto&) { f.URL = ""; }, {{"ArticleForm.URL", "URL обязательное поле"}}},
      {"long url",
       [](auto& f, auto& l) { f.URL = l; },
       {{"ArticleForm.URL", "URL должен содержать максимум 255 символов"}}},
      {"empty text", [](auto& f, auto&) { f.Text = ""; }, {{"ArticleForm.Text", "Текст обязательное поле"}}},
      {"long preview",
       [](auto& f, auto& l) { f.PreviewText = l; },
       {{"ArticleForm.PreviewText", "PreviewText должен содержать максимум 255 символов"}}},
      {"long keywords",
       [](auto& f, auto& l) { f.MetaKeywords = l; },
       {{"ArticleForm.MetaKeywords", "MetaKeywords должен содержать максимум 255 символов"}}},
      {"long description",
       [](auto& f, auto& l) { f.MetaDescription = l; },
       {{"ArticleForm.MetaDescription", "MetaDescription должен содержать максимум 255 символов"}}},
      {"empty publish time",
       [](auto& f, auto&) { f.PublishTime = ""; },
       {{"ArticleForm.PublishTime", "Дата публикации обязательное поле"}}},
      {"title and url empty",
       [](auto& f, auto&) {
         f.Title = "";
         f.URL = "";
       },
       {{"ArticleForm.Title", "Название обязательное поле"}, {"ArticleForm.URL", "URL обязательное поле"}}},
      {"url of 300 characters",
       [](auto& f, auto&) { f.URL = std::string(300, 'u'); },
       {{"ArticleForm.URL", "URL должен содержать максимум 255 символов"}}},
      {"title of one space", [](auto& f, auto&) { f.Title = " "; }, {}},
      {"publish time abc", [](auto& f, auto&) { f.PublishTime = "abc"; }, {}},
      {"tag values and flags are never examined",
       [](auto& f, auto&) {
         // An empty and a non-numeric tag both pass; for tags only the number of entries counts,
         // where 1000 pass and 1001 do not.
         f.Tags = {"", "x"};
         f.IsActive = true;
       },
       {}},
      {"a thousand tags", [](auto& f, auto&) { f.Tags.assign(1000, "1"); }, {}},
      {"more than a thousand tags",
       [](auto& f, auto&) { f.Tags.assign(1001, "1"); },
       {{"ArticleForm.Tags", "Tags должен содержать максимум 1\u00a0000 элементов"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new form for each row keeps one row's change from leaking into the next.
    models::ArticleForm form = validArticle();
    c.change(form, tooLong);
    EXPECT_EQ(messagesFor(form), c.expected);
  }
}

TEST_F(ValidationMessages, TagFormTable) {
  models::TagForm form{.ID = 1, .Tag = "", .URL = ""};
  // The extra parentheses keep the commas inside the braced map from splitting the macro's
  // arguments. "Тег" comes from fieldNames, while URL has no entry there and appears under its
  // field name.
  EXPECT_EQ(messagesFor(form),
            (Messages{{"TagForm.Tag", "Тег обязательное поле"}, {"TagForm.URL", "URL обязательное поле"}}));
  form.Tag = std::string(256, 't');
  form.URL = std::string(256, 'u');
  EXPECT_EQ(messagesFor(form), (Messages{{"TagForm.Tag", "Тег должен содержать максимум 255 символов"},
                                         {"TagForm.URL", "URL должен содержать максимум 255 символов"}}));
  form.Tag = "Go";
  form.URL = "go";
  EXPECT_TRUE(messagesFor(form).empty());
}

// Article and tag URLs alike must be reachable by the site's own links.
TEST_F(ValidationMessages, URLsAreOneUnreservedPathSegment) {
  // One text covers each refused address, whether it holds a wrong character or is just "." or
  // "..".
  const std::string refused = "URL должен содержать только латинские буквы, цифры и знаки - _ . ~ и не быть . или ..";
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"dynamic-programming", true},
      {"Go_1.21~rc", true},
      {"v2", true},
      {".profile", true},
      {".", false},
      {"..", false},
      {"../admin/article/delete/1", false},
      {"it's", false},
      {"say-\"hi\"", false},
      {"f(x)", false},
      {"two words", false},
      {"статья", false},
      {"naïve", false},
      {"a/b", false},
      {"100%25", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    models::ArticleForm article = validArticle();
    article.URL = c.url;
    // The tag name is filled in, so the address is the only field of this form that can fail.
    models::TagForm tag{.ID = 1, .Tag = "Тег", .URL = c.url};
    // An accepted address must leave the map empty, not merely free of this message. The two
    // expectations differ only in the record name in the key.
    const Messages articleExpected = c.accepted ? Messages{} : Messages{{"ArticleForm.URL", refused}};
    const Messages tagExpected = c.accepted ? Messages{} : Messages{{"TagForm.URL", refused}};
    EXPECT_EQ(messagesFor(article), articleExpected);
    EXPECT_EQ(messagesFor(tag), tagExpected);
  }
}

TEST_F(ValidationMessages, CountsCodePointsNotBytes) {
  models::ArticleForm form = validArticle();
  // "ж" takes two bytes in UTF-8, so 255 of them are 510 bytes and still pass; a limit counted in
  // bytes would refuse them.
  form.Title = repeat("ж", 255);
  EXPECT_TRUE(messagesFor(form).empty());
  form.Title = repeat("ж", 256);
  EXPECT_EQ(messagesFor(form), (Messages{{"ArticleForm.Title", "Название должен содержать максимум 255 символов"}}));
}

TEST_F(ValidationMessages, ImageAddresses) {
  for (const char* good : {"/img/a.png", "/img/a.png#top", "http://host:80/x"}) {
    models::ArticleForm form = validArticle();
    form.Image = good;
    EXPECT_TRUE(messagesFor(form).empty()) << good;
  }
  // An empty image gets the same address message as a malformed one, not the "обязательное поле"
  // text that an empty title gets. In the last value "%zz" is not a valid percent escape.
  for (const char* bad : {"img/a.png", "", "#x", "http://ho st", "/img/%zz.png"}) {
    models::ArticleForm form = validArticle();
    form.Image = bad;
    EXPECT_EQ(messagesFor(form), (Messages{{"ArticleForm.Image", "Картинка должен быть URI"}})) << bad;
  }
}

// With no failures the formatter's loop does not run, so no text is translated.
TEST_F(ValidationMessages, NothingFailedGivesAnEmptyMap) { EXPECT_TRUE(FormatValidateErrors({}, *trans).empty()); }

TEST_F(ValidationMessages, UpperCasesTheFirstCodePoint) {
  // Built by hand to choose a display name in lower case, which the names in fieldNames never are.
  // The message begins with that name, so its first letter shows whether the formatter capitalized
  // it.
  platform::validate::Failure failure{.recordName = "R",
                                      .fieldName = "F",
                                      .displayName = "ёлка",
                                      .rule = "required",
                                      .param = "",
                                      .kind = platform::validate::Kind::Text};
  EXPECT_EQ(FormatValidateErrors({failure}, *trans), (Messages{{"R.F", "Ёлка обязательное поле"}}));
  failure.displayName = "ǆ";  // simple mapping: the upper-case form, not the title-case one
  EXPECT_EQ(FormatValidateErrors({failure}, *trans), (Messages{{"R.F", "Ǆ обязательное поле"}}));
}

TEST(FieldNames, ExactlyTheFiveNames) {
  // Map equality compares the size as well as the pairs, so a sixth name fails here too.
  EXPECT_EQ(fieldNames, (std::map<std::string, std::string, std::less<>>{{"Tag", "Тег"},
                                                                         {"Title", "Название"},
                                                                         {"Image", "Картинка"},
                                                                         {"PublishTime", "Дата публикации"},
                                                                         {"Text", "Текст"}}));
}

TEST(DefaultTranslator, LimitPhrasesFollowRussianPlurals) {
  platform::validate::Validator validator;
  auto trans = GetDefaultTranslator(validator);
  ASSERT_TRUE(trans.has_value());
  EXPECT_EQ(trans->Locale(), "ru");
  // The last digit picks the form, except that endings 11 to 14 take "символов": 21 gives "символ"
  // and 22 "символа", but 11 and 112 give "символов".
  const std::pair<int, const char*> cases[] = {{1, "1 символ"},       {2, "2 символа"},     {5, "5 символов"},
                                               {11, "11 символов"},   {21, "21 символ"},    {22, "22 символа"},
                                               {112, "112 символов"}, {255, "255 символов"}};
  for (const auto& [n, phrase] : cases) {
    auto text = trans->C("max-string-character", n, 0);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, phrase);
  }
}

}  // namespace
}  // namespace helpers
