/*
 * Exercises Decode, ParseMultipartFile, FirstValue and Quote, with the records EditForm and
 * TagLikeForm as destinations. The tests go by body format, from URL-encoded through multipart and
 * JSON to XML, and end with single-value lookup and quoting. An Error is true when something
 * failed, so EXPECT_FALSE around Decode states success. Several tests start from a form that
 * already holds values, or inspect the form after a refusal, because what decoding leaves alone
 * matters as much as what it writes.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/form/form.hpp"
#include "platform/form/multipart.hpp"
#include "platform/form/quote.hpp"
#include "platform/form/test_records.hpp"

namespace platform::form {
namespace {

using testing::EditForm;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TagLikeForm;

constexpr std::string_view urlencoded = "application/x-www-form-urlencoded";

// Decodes into a fresh form and expects success. It uses EXPECT because the fatal ASSERT macros
// work only in functions that return void; after a failure the caller still gets the form as it
// stands.
EditForm decoded(std::string_view body, std::string_view contentType = urlencoded) {
  EditForm form;
  Error err = Decode(contentType, body, form);
  EXPECT_FALSE(err) << err.Text();
  return form;
}

TEST(DecodeURLEncoded, SingleValuedFieldTakesTheLastValue) {
  EXPECT_EQ(decoded("title=A&title=B").Title, "B");
  // An unescaped "+" is a space while "%2B" is a real plus, so "+%2B+1" reads " + 1". The percent
  // escapes before it are the UTF-8 bytes of the Cyrillic word.
  EXPECT_EQ(decoded("title=%D0%94%D0%BE%D0%BC+%2B+1&url=a%2Fb").Title, "Дом + 1");
}

TEST(DecodeURLEncoded, ListTakesEveryValueInOrder) {
  // Order and duplicates are both kept; the list is not a set.
  EXPECT_THAT(decoded("tag=3&tag=1&tag=3").Tags, ElementsAre("3", "1", "3"));
  // The key is unescaped to "tag[]" first, and then the empty brackets are dropped.
  EXPECT_THAT(decoded("tag%5B%5D=5").Tags, ElementsAre("5"));
  // A comma does not split a value.
  EXPECT_THAT(decoded("tag=1,2").Tags, ElementsAre("1,2"));
  // An empty value is still an entry, and a bare "tag" without "=" counts as one too.
  EXPECT_THAT(decoded("tag=&tag=2&title=x&tag").Tags, ElementsAre("", "2", ""));
  // The index becomes part of the key, "tag.0", which matches no field.
  EXPECT_TRUE(decoded("tag[0]=5").Tags.empty());
}

TEST(DecodeURLEncoded, KeysMatchWithoutCaseAndOthersAreIgnored) {
  EditForm form;
  // Both members are set beforehand because the body carries keys spelled like them. Neither can
  // be filled from a posted form, so the old values must survive.
  form.ID = 9;
  form.ActiveTags = {{1, true}};
  ASSERT_FALSE(Decode(urlencoded, "TITLE=t&id=5&ID=6&activetags=1&unknown=x&Url=u&Position=4", form));
  EXPECT_EQ(form.Title, "t");
  EXPECT_EQ(form.URL, "u");
  EXPECT_EQ(form.ID, 9);
  EXPECT_EQ(form.ActiveTags, (std::map<std::int64_t, bool>{{1, true}}));
  EXPECT_EQ(form.Position, 4);
}

TEST(DecodeURLEncoded, BracketsAreRewrittenBeforeMatching) {
  EXPECT_EQ(decoded("title[]=x").Title, "x");
  // Rewritten to "ti.tle", which is not "title", so the field stays empty.
  EXPECT_EQ(decoded("ti[tle]=x").Title, "");
}

TEST(DecodeURLEncoded, MissingKeysKeepPreviousValues) {
  TagLikeForm form{.ID = 3, .Tag = "Старый", .URL = "old"};
  ASSERT_FALSE(Decode(urlencoded, "tag=New", form));
  EXPECT_EQ(form.ID, 3);
  EXPECT_EQ(form.Tag, "New");
  EXPECT_EQ(form.URL, "old");

  EditForm article;
  article.Tags = {"7"};
  article.Title = "kept";
  ASSERT_FALSE(Decode(urlencoded, "url=", article));
  // The absent "tag" leaves the list alone, while "url=" is present and therefore empties its
  // field.
  EXPECT_THAT(article.Tags, ElementsAre("7"));
  EXPECT_EQ(article.Title, "kept");
  EXPECT_EQ(article.URL, "");
  ASSERT_FALSE(Decode(urlencoded, "tag=8", article));
  // A new value replaces the previous list and is not appended to it.
  EXPECT_THAT(article.Tags, ElementsAre("8"));
}

TEST(DecodeURLEncoded, BoolSpellings) {
  for (const char* yes : {"on", "1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(decoded(std::string("is_active=") + yes).IsActive) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False", ""}) {
    EditForm form;
    // Starts from true, so the test fails if a spelling is merely ignored and not stored as false.
    form.IsActive = true;
    ASSERT_FALSE(Decode(urlencoded, std::string("is_active=") + no, form)) << no;
    EXPECT_FALSE(form.IsActive) << no;
  }
  EXPECT_FALSE(decoded("title=x").IsActive);
  // Conversion waits until the last value of a key is known, so the bad "yes" raises no error.
  EXPECT_TRUE(decoded("is_active=yes&is_active=on").IsActive);  // only the last value counts
}

TEST(DecodeURLEncoded, ConversionFailuresNameTheKeysAndEveryKeyIsProcessed) {
  EditForm form;
  Error err = Decode(urlencoded, "is_active=yes&title=kept", form);
  EXPECT_EQ(err.Text(), "schema: error converting value for \"is_active\"");
  // The field after the failed one is still filled: an error here does not mean an untouched form.
  EXPECT_EQ(form.Title, "kept");

  err = Decode(urlencoded, "is_active=yes&position=x", form);
  EXPECT_THAT(err.Text(), HasSubstr("schema: error converting value for \""));
  EXPECT_THAT(err.Text(), ::testing::EndsWith(" (and 1 other error)"));

  // Spellings that differ in case are separate keys, so this makes three failures, one named and
  // two counted, although two of them concern the same field.
  err = Decode(urlencoded, "is_active=yes&position=x&IS_ACTIVE=no", form);
  EXPECT_THAT(err.Text(), ::testing::EndsWith(" (and 2 other errors)"));

  // The key is reported in its posted case but without its brackets, and the value, with its
  // quote, newline and stray byte, does not appear in the message.
  err = Decode(urlencoded, "Is_Active%5B%5D=%22%0A%ff", form);
  EXPECT_EQ(err.Text(), "schema: error converting value for \"Is_Active\"");
}

TEST(DecodeURLEncoded, MalformedEscapesFillNothing) {
  EditForm form;
  Error err = Decode(urlencoded, "title=x&url=%zz", form);
  EXPECT_EQ(err.Text(), "invalid URL escape \"%zz\"");
  // The title stands before the bad escape and is still not stored, because the whole body is
  // parsed before anything is assigned.
  EXPECT_EQ(form.Title, "");
  // An escape cut off by the end of the text is quoted as far as it goes.
  EXPECT_EQ(Decode(urlencoded, "title=%4", form).Text(), "invalid URL escape \"%4\"");
}

TEST(DecodeURLEncoded, InvalidUTF8IsKeptAsBytes) { EXPECT_EQ(decoded("title=%ff%fe").Title, "\xff\xfe"); }

TEST(DecodeURLEncoded, AMillionKeysStayLinear) {
  std::string body;
  body.reserve(4 << 20);
  // Two rounds add 10 bytes, "a=b&" and "tag=1&", so just under 4 MiB holds about 419,000 tags,
  // which is where the bound of 400,000 below comes from. The other half of the keys match no
  // field.
  for (int i = 0; body.size() < (4u << 20) - 16; ++i) body += i % 2 ? "tag=1&" : "a=b&";
  body += "title=end";
  EditForm form;
  ASSERT_FALSE(Decode(urlencoded, body, form));
  EXPECT_EQ(form.Title, "end");
  EXPECT_GT(form.Tags.size(), 400000u);

  // Every case spelling of a key is a key of its own; still one pass.
  std::string spellings;
  for (int i = 0; i < 200000; ++i) {
    std::string key = "preview_text";
    for (std::size_t b = 0; b < key.size(); ++b) {
      // The low 12 bits of i choose which characters are raised. The underscore has no upper case,
      // so the 11 letters give 2,048 distinct spellings, repeated over 200,000 pairs.
      if ((i >> b) & 1) key[b] = static_cast<char>(std::toupper(key[b]));
    }
    spellings += key + "=v" + std::to_string(i) + "&";
  }
  ASSERT_FALSE(Decode(urlencoded, spellings, form));
  // All spellings lead to one field, so the value posted last must win across separate keys, not
  // just within one.
  EXPECT_EQ(form.PreviewText, "v199999");
}

TEST(Decode, UnacceptedContentTypeIs422AndFillsNothing) {
  // The last type shows that shortening at the plus sign is not enough: it becomes
  // "application/yaml", which is not in the table.
  for (const char* type : {"", "text/plain", "application/octet-stream", "json", "application/vnd.x+yaml"}) {
    EditForm form;
    Error err = Decode(type, "title=x", form);
    EXPECT_EQ(err.Code(), 422) << type;
    EXPECT_EQ(err.Text(), "Unprocessable Entity");
    EXPECT_EQ(form.Title, "");
  }
}

TEST(Decode, ContentTypeParametersAndCaseDoNotMatter) {
  EXPECT_EQ(decoded("title=x", "Application/X-WWW-Form-Urlencoded; charset=UTF-8").Title, "x");
  EXPECT_EQ(decoded(R"({"title":"j"})", "application/vnd.blog+json; charset=utf-8").Title, "j");
  EXPECT_EQ(decoded("<a><Title>x</Title></a>", "application/atom+xml").Title, "x");
}

// Builds a body with text before the first boundary and after the last, which the parser must
// skip. Its parts cover a value with a line break inside, a lower-case header with an unquoted
// name, a file under the key "tag", and an empty value.
std::string multipartBody(std::string_view boundary) {
  // A string is needed for the joins below, as a string_view cannot be added to a literal.
  std::string b(boundary);
  return "preamble\r\n"
         "--" +
         b +
         "\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "Первая\r\nстрока\r\n"
         "--" +
         b +
         "\r\n"
         "content-disposition: form-data; name=tag\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "2\r\n"
         "--" +
         b +
         "\r\n"
         "Content-Disposition: form-data; name=\"tag\"; filename=\"a.txt\"\r\n"
         "\r\n"
         "file content\r\n"
         "--" +
         b +
         "\r\n"
         "Content-Disposition: form-data; name=\"tag\"\r\n"
         "\r\n"
         "\r\n"
         "--" +
         b +
         "--\r\n"
         "epilogue";
}

TEST(DecodeMultipart, TextPartsOnly) {
  EditForm form = decoded(multipartBody("XyZ"), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(form.Title, "Первая\r\nстрока");
  // The part with a filename is left out although its key is "tag"; the empty text part is kept.
  EXPECT_THAT(form.Tags, ElementsAre("2", ""));
  // A boundary that contains a space has to be quoted in the content type.
  form = decoded(multipartBody("a b+c"), "multipart/form-data; boundary=\"a b+c\"");
  EXPECT_EQ(form.Title, "Первая\r\nстрока");
}

TEST(DecodeMultipart, BrokenBodiesAreErrors) {
  struct Case {
    std::string contentType;
    std::string body;
    const char* error;
  };
  // The case that cuts off 15 characters removes exactly the closing "--b--", its line break and
  // "epilogue" (5 + 2 + 8), so the parts remain whole and just the end marker is gone. The
  // 71-character boundary is one over the limit.
  const std::string good = multipartBody("b");
  const Case cases[] = {
      {"multipart/form-data", good, "multipart: boundary missing"},
      {"multipart/form-data; boundary=", good, "multipart: malformed parameters"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), good, "multipart: boundary longer than 70 characters"},
      {"multipart/form-data; boundary=\"b", good, "multipart: malformed parameters"},
      {"multipart/form-data; boundary=c", good, "multipart: no opening boundary"},
      {"multipart/form-data; boundary=b", good.substr(0, good.size() - 15), "multipart: missing final boundary"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nvalue",
       "multipart: missing final boundary"},
      {"multipart/form-data; boundary=b", "--b\r\nno colon here\r\n\r\nv\r\n--b--", "multipart: malformed part header"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name\r\n\r\nv\r\n--b--",
       "multipart: malformed parameters"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data", "multipart: unexpected end"},
      {"multipart/form-data; boundary=b", "--b", "multipart: missing final boundary"},
      {"multipart/form-data; boundary=b", "--bX\r\n", "multipart: malformed boundary line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType + " | " + c.body);
    EditForm form;
    Error err = Decode(c.contentType, c.body, form);
    EXPECT_THAT(err.Text(), HasSubstr(c.error));
    // Holds even where the title part itself is intact: a body that breaks later must not fill
    // fields on the way.
    EXPECT_EQ(form.Title, "");
  }
}

// Gives one file part with its trailing line break but no closing boundary, so parts can be strung
// together and the caller adds "--b--", or leaves it out to get a broken body.
std::string filePart(std::string_view name, std::string_view filename, std::string_view data) {
  return "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: image/png\r\n\r\n" + std::string(data) + "\r\n";
}

TEST(ParseMultipartFile, TakesTheOneFilePartUnderItsKey) {
  // The wanted part is last, behind a text part with the same key and a file with another key;
  // neither may be taken for it or counted as a second file. The length 7 is spelled out because
  // the data ends in a NUL, which would be lost if the literal were read as a C string.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ntext, not a file\r\n" +
                           filePart("other", "a.gif", "GIF89a") +
                           filePart("file", "../x.png", std::string("\x89PNG\r\n\0", 7)) + "--b--\r\n";
  auto file = ParseMultipartFile("multipart/form-data; boundary=b", body, "file", 100);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->name, "file");
  // The filename comes back as the part spelled it, path components included.
  EXPECT_EQ(file->filename, "../x.png");
  EXPECT_EQ(file->contentType, "image/png");
  EXPECT_EQ(file->data, std::string("\x89PNG\r\n\0", 7));
  // The text parts beside it are what the field decoder sees, and only they.
  EditForm form = decoded(body, "multipart/form-data; boundary=b");
  EXPECT_EQ(form.Title, "");
}

TEST(ParseMultipartFile, RefusalsAreDistinguishedErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t maxBytes;
    // Refers to the shared error object that Is compares with, so callers can tell the refusals
    // apart without reading the text.
    const Error& error;
  };
  // A text part under the right key still means "no file". The last case is 101 bytes against a
  // limit of 100; the check after the loop shows that exactly 100 passes.
  const Case cases[] = {
      {"no file", "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nv\r\n--b--", 100, ErrNoFile},
      {"file under another key", filePart("image", "a.png", "x") + "--b--", 100, ErrNoFile},
      {"two files", filePart("file", "a.png", "x") + filePart("file", "b.png", "y") + "--b--", 100, ErrManyFiles},
      {"one byte over", filePart("file", "a.png", std::string(101, 'x')) + "--b--", 100, ErrFileTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = ParseMultipartFile("multipart/form-data; boundary=b", c.body, "file", c.maxBytes);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().Is(c.error)) << file.error().Text();
  }
  auto exact = ParseMultipartFile("multipart/form-data; boundary=b",
                                  filePart("file", "a", std::string(100, 'x')) + "--b--", "file", 100);
  EXPECT_TRUE(exact) << "a file of exactly the limit passes";
  // The file part is complete here, but without the closing boundary the body as a whole is
  // refused.
  auto broken = ParseMultipartFile("multipart/form-data; boundary=b", filePart("file", "a", "x"), "file", 100);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), HasSubstr("multipart: missing final boundary"));
}

TEST(DecodeJSON, MembersNamedAfterFields) {
  EditForm form;
  // JSON must not fill ID or ActiveTags either: the body below carries both, and the old ID and
  // the empty map have to remain.
  form.ID = 4;
  // Members go by field name without regard to case, so the list is "Tags" here, not the posted
  // key "tag". A null is accepted, and an unknown member is skipped with everything nested in it.
  ASSERT_FALSE(
      Decode("application/json",
             R"({"title":"T","PREVIEWTEXT":"p","IsActive":true,"Tags":["1","2"],"ID":99,"ActiveTags":{"1":true},
                          "url":null,"Position":7,"unknown":{"deep":[1,2]}})",
             form));
  EXPECT_EQ(form.Title, "T");
  EXPECT_EQ(form.PreviewText, "p");
  EXPECT_TRUE(form.IsActive);
  EXPECT_THAT(form.Tags, ElementsAre("1", "2"));
  EXPECT_EQ(form.ID, 4);
  EXPECT_TRUE(form.ActiveTags.empty());
  EXPECT_EQ(form.Position, 7);
}

TEST(DecodeJSON, WrongShapesAreErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  // No text is converted here, unlike in posted forms: "on" is no boolean, a lone string is no
  // list, and 1.5 is no integer. For the last three bodies just the "json: " prefix is fixed.
  const Case cases[] = {
      {R"({"Title":5})", "json: cannot decode number into field \"Title\""},
      {R"({"IsActive":"on"})", "json: cannot decode string into field \"IsActive\""},
      {R"({"Tags":"1"})", "json: cannot decode string into field \"Tags\""},
      {R"({"Tags":["1",2]})", "json: cannot decode number into field \"Tags\""},
      {R"({"Position":1.5})", "json: cannot decode number into field \"Position\""},
      {R"(["Title"])", "json: cannot decode array into a form"},
      {R"({"Title":"x")", "json: "},
      {"{\"Title\":\"\xff\"}", "json: "},
      {"", "json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EditForm form;
    EXPECT_THAT(Decode("application/json", c.body, form).Text(), HasSubstr(c.error));
  }
}

TEST(DecodeJSON, DeepNestingIsRefused) {
  // The 100,000 nested arrays sit under an unknown member, so the depth limit must also hold for
  // values that no field would take.
  std::string body = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EditForm form;
  EXPECT_THAT(Decode("application/json", body, form).Text(), HasSubstr("json: "));
}

TEST(DecodeXML, ElementsNamedAfterFields) {
  EditForm form;
  form.ID = 4;
  // Entities and CDATA are resolved, blanks around a boolean are ignored, and a repeated element
  // adds to the list. ID is passed over as in the other formats.
  ASSERT_FALSE(Decode("text/xml",
                      "<?xml version=\"1.0\"?><form><title>A &amp; B</title><IsActive> true </IsActive>"
                      "<Tags>3</Tags><Tags>1</Tags><ID>99</ID><Text><![CDATA[<p>x</p>]]></Text><Other>o</Other></form>",
                      form));
  EXPECT_EQ(form.Title, "A & B");
  EXPECT_TRUE(form.IsActive);
  EXPECT_THAT(form.Tags, ElementsAre("3", "1"));
  EXPECT_EQ(form.ID, 4);
  EXPECT_EQ(form.Text, "<p>x</p>");
}

TEST(DecodeXML, BadDocumentsAreRefused) {
  struct Case {
    std::string body;
    const char* error;
  };
  // A document type declaration is refused in either case, so entities declared in it are never
  // expanded. The word "yes" is no more a boolean here than in a posted form.
  const Case cases[] = {
      {"<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]><f><Title>&lol2;</Title></f>",
       "xml: a document type declaration is not accepted"},
      {"<!doctype f SYSTEM \"file:///etc/passwd\"><f/>", "xml: a document type declaration is not accepted"},
      {"<f><Title>x</Title>", "xml: "},
      {"", "xml: "},
      {"<?xml version=\"1.0\"?><!-- only a comment -->", "xml: "},
      {"<f><IsActive>yes</IsActive></f>", "xml: cannot decode \"yes\" into field \"IsActive\""},
      {"<f><Position>x</Position></f>", "xml: cannot decode \"x\" into field \"Position\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EditForm form;
    EXPECT_THAT(Decode("application/xml", c.body, form).Text(), HasSubstr(c.error));
    // In the unclosed document the Title element is complete, yet it must not reach the form.
    EXPECT_EQ(form.Title, "");
  }
}

TEST(DecodeXML, DeepNestingDoesNotCrash) {
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  for (int i = 0; i < 100000; ++i) nested += "</a>";
  EditForm form;
  // Unlike in JSON, deep nesting is accepted here, and the Title that follows the 100,000 skipped
  // levels must still be found.
  EXPECT_FALSE(Decode("application/xml", "<f>" + nested + "<Title>x</Title></f>", form));
  EXPECT_EQ(form.Title, "x");
  // A long run of opening brackets only has to end in an error, whatever its text.
  EXPECT_TRUE(Decode("application/xml", "<f>" + std::string(200000, '<') + "</f>", form));
}

TEST(FirstValue, QueryThenURLEncodedBodyThenMultipart) {
  EXPECT_EQ(FirstValue("action=apply", urlencoded, "action=save", "action"), "apply");
  // An empty first value hands over to the body; the later "late" in the query is not considered.
  EXPECT_EQ(FirstValue("action=&action=late", urlencoded, "action=save", "action"), "save");
  // Keys are compared with case here, unlike in Decode, so "Action" is passed over, and the value
  // is unescaped.
  EXPECT_EQ(FirstValue("", urlencoded, "Action=x&action=a+b&action=c", "action"), "a b");
  EXPECT_EQ(FirstValue("", urlencoded, "action=&action=c", "action"), std::nullopt);
  EXPECT_EQ(FirstValue("", "application/json", R"({"action":"x"})", "action"), std::nullopt);
  // An undecodable first value also ends the search, and no error is reported.
  EXPECT_EQ(FirstValue("action=%zz&action=ok", "", "", "action"), std::nullopt);
  std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\napply\r\n--b--\r\n";
  EXPECT_EQ(FirstValue("", "multipart/form-data; boundary=b", multipart, "action"), "apply");
  // A broken multipart body looks the same to the caller as a missing key.
  EXPECT_EQ(FirstValue("x=1", "multipart/form-data; boundary=b", "--b", "action"), std::nullopt);
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("is_active"), "\"is_active\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  EXPECT_EQ(Quote("ключ"), "\"ключ\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f\xff", 3)), "\"\\x01\\x7f\\xff\"");
  EXPECT_EQ(Quote("\u00a0\u200b"), "\"\\u00a0\\u200b\"");
  EXPECT_EQ(Quote("\U000E0001"), "\"\\U000e0001\"");
}

}  // namespace
}  // namespace platform::form
