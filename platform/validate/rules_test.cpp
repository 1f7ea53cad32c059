/*
 * Pins down the rule checks at their edges: how text length is counted, which strings pass as
 * request targets or slugs, which rule of a list is reported, and which rule lists a declaration
 * may carry. The text checks run over literals, and the table-driven ones print the literal that
 * failed. The declaration syntax is checked with static_assert, so a wrong answer there stops the
 * build instead of failing a run.
 */
#include "platform/validate/rules.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform::validate {
namespace {

TEST(CountCodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("abc"), 3u);
  EXPECT_EQ(CountCodePoints("Привет"), 6u);
  EXPECT_EQ(CountCodePoints("€"), 1u);
  EXPECT_EQ(CountCodePoints("😀x"), 2u);
}

TEST(CountCodePoints, EachInvalidByteCountsOnce) {
  EXPECT_EQ(CountCodePoints("\xff"), 1u);
  EXPECT_EQ(CountCodePoints("\xd0"), 1u);              // truncated two-byte sequence
  // The full euro sign is e2 82 ac; without its last byte, the lead and the continuation byte
  // count separately.
  EXPECT_EQ(CountCodePoints("\xe2\x82"), 2u);          // truncated three-byte sequence
  EXPECT_EQ(CountCodePoints("\xc0\xaf"), 2u);          // overlong "/"
  EXPECT_EQ(CountCodePoints("\xed\xa0\x80"), 3u);      // surrogate
  EXPECT_EQ(CountCodePoints("\xf4\x90\x80\x80"), 4u);  // past U+10FFFF
  // The literal is split because a hex escape takes in every hex digit that follows: "\x80b" would
  // be read as one escape.
  EXPECT_EQ(CountCodePoints("a\x80"
                            "b"),
            3u);
}

TEST(IsRequestURI, AcceptsRequestTargets) {
  // A malformed escape passes in the query ("/a?b=%zz") but is refused in a path below, and the
  // port may be empty after its colon.
  for (const char* text : {"/img/a.png", "/img/a.png#top", "/", "*", "http://host:80/x", "http://host",
                           "http://host:/x", "https://user:pw@example.com/a%20b?q=1", "http://[::1]:8080/x",
                           "mailto:someone@example.com", "/a?b=%zz", "/путь/картинка.png", "h+t-t.p://host/"}) {
    EXPECT_TRUE(IsRequestURI(text)) << text;
  }
}

TEST(IsRequestURI, RefusesOthers) {
  // "#x" is refused because cutting the fragment leaves no text.
  for (const char* text : {"", "#x", "img/a.png", "http://ho st", "/bad%zz", "/bad%2", "/bad%", "http://host:8a/x",
                           ":x", "1http://host/", "/a\tb", "/a\x7f", "http://[::1/x", "http://h%41st/", "a b"}) {
    EXPECT_FALSE(IsRequestURI(text)) << text;
  }
}

TEST(IsSlug, AcceptsOnlyUnreservedSegments) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // Dots are refused only when they make up the whole segment "." or "..". The last case gives its
  // length, since a view built from the bare literal would end at the null and test just "a".
  const Case cases[] = {
      {"", true},
      {"go", true},
      {"Go-1.21_beta~2", true},
      {"...", true},
      {".hidden", true},
      {"a..b", true},
      {".", false},
      {"..", false},
      {"a b", false},
      {"a'b", false},
      {"a\"b", false},
      {"a(b)", false},
      {"ёлка", false},
      {"caf\xc3\xa9", false},
      {"a/b", false},
      {"../admin", false},
      {"a%20b", false},
      {"a?b", false},
      {"a#b", false},
      {"a+b", false},
      {"a\tb", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSlug(c.text), c.accepted) << c.text;
}

TEST(FirstFailedRule, ReportsOnlyTheFirstFailingRule) {
  EXPECT_FALSE(FirstFailedRule("x", "required,max=1").has_value());
  // A space satisfies required: the text is not trimmed first.
  EXPECT_FALSE(FirstFailedRule(" ", "required").has_value());

  auto failed = FirstFailedRule("", "required,max=0");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->name, "required");

  failed = FirstFailedRule(std::string(300, 'a'), "required,max=255");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->name, "max");
  EXPECT_EQ(failed->param, "255");

  // Unlike slug, uri refuses the empty text even without required.
  failed = FirstFailedRule("", "uri,max=255");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->name, "uri");

  failed = FirstFailedRule("a b", "required,max=255,slug");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->name, "slug");

  // On a list, max counts the items, not their characters: two items break max=1.
  failed = FirstFailedRule(std::vector<std::string>{"1", "2"}, "max=1");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->name, "max");
}

TEST(RulesAreKnown, ChecksTheDeclarationSyntax) {
  static_assert(RulesAreKnown("required,max=255", true));
  static_assert(RulesAreKnown("uri,max=255", true));
  static_assert(!RulesAreKnown("uri", false));
  static_assert(RulesAreKnown("required,max=255,slug", true));
  static_assert(!RulesAreKnown("slug", false));
  static_assert(!RulesAreKnown("slug=1", true));
  static_assert(!RulesAreKnown("max", true));
  static_assert(!RulesAreKnown("max=x", true));
  // The trailing comma leaves one more rule with an empty name, which is not a known one.
  static_assert(!RulesAreKnown("required,", true));
  static_assert(!RulesAreKnown("email", true));
  static_assert(!RulesAreKnown("", true));
}

}  // namespace
}  // namespace platform::validate
