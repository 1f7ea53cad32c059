/*
 * Runs tables of cases through the ASCII text helpers, with most weight on the edges: empty text,
 * bytes next to the letter and digit ranges, and UTF-8. Each failure prints its input, since one
 * loop serves many cases.
 */
#include "platform/text/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// Bytes beside the letters ('@' and '[' around 'A'..'Z', '`' and '{' around
// 'a'..'z') and UTF-8 must come through as they are.
TEST(LowerAscii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view in, out;
  };
  // The case with a NUL passes its length of 4, as a view made from the bare literal would end at
  // the NUL.
  for (const Case& c : {
           Case{"", ""},
           Case{"Content-Type", "content-type"},
           Case{"/ARTICLE/Php-7", "/article/php-7"},
           Case{"@AZ[`az{", "@az[`az{"},
           Case{"ПРИВЕТ Мир", "ПРИВЕТ Мир"},
           Case{std::string_view("A\0B\xff", 4), std::string_view("a\0b\xff", 4)},
       }) {
    EXPECT_EQ(LowerAscii(c.in), c.out) << c.in;
    std::string inPlace(c.in);
    LowerAsciiInPlace(inPlace);
    EXPECT_EQ(inPlace, c.out) << c.in;
  }
}

TEST(EqualFold, IgnoresOnlyAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '@' and '`', like '[' and '{', differ by 0x20 just as 'A' and 'a' do, so a fold that merely
  // ignored that bit would wrongly match them.
  for (const Case& c : {
           Case{"", "", true},
           Case{"Basic", "basic", true},
           Case{"CROSS-SITE", "cross-site", true},
           Case{"Host", "Hos", false},
           Case{"Hos", "Host", false},
           Case{"", "a", false},
           Case{"@", "`", false},
           Case{"[", "{", false},
           Case{"Ä", "ä", false},
           Case{"http", "https", false},
       }) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    // Swapped as well, because the answer must not depend on the order of the arguments.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(StartsWithFold, TakesThePrefixWithoutCaseAndNoLongerText) {
  struct Case {
    std::string_view text, prefix;
    bool starts;
  };
  // "/static" is shorter than its prefix, so the lengths differ and the match fails. In "/statiç/"
  // the two bytes of "ç" fall where the prefix has "c/".
  for (const Case& c : {
           Case{"/Static/app.css", "/static/", true},
           Case{"/static", "/static/", false},
           Case{"<PRE class=x>", "<pre", true},
           Case{"anything", "", true},
           Case{"", "a", false},
           Case{"/statiç/", "/static/", false},
       }) {
    EXPECT_EQ(StartsWithFold(c.text, c.prefix), c.starts) << c.text << " ~ " << c.prefix;
  }
}

TEST(HexDigitValue, KnowsBothCasesAndNothingBeside) {
  struct Case {
    char digit;
    int value;
  };
  // The characters just outside each range must give -1, and so must '\xff', which is negative
  // where char is signed.
  for (const Case& c :
       {Case{'0', 0}, Case{'9', 9}, Case{'a', 10}, Case{'f', 15}, Case{'A', 10}, Case{'F', 15}, Case{'/', -1},
        Case{':', -1}, Case{'@', -1}, Case{'G', -1}, Case{'`', -1}, Case{'g', -1}, Case{'\0', -1}, Case{'\xff', -1}}) {
    EXPECT_EQ(HexDigitValue(c.digit), c.value) << c.digit;
  }
}

TEST(Trim, DropsTheSetAtBothEndsOnly) {
  struct Case {
    std::string_view in, set, out;
  };
  // With kBlank, line breaks stay, and so do the blanks behind them; the UTF-8 bytes of a no-break
  // space belong to neither set.
  for (const Case& c : {
           Case{"", kSpace, ""},
           Case{" \t\r\n\v\f", kSpace, ""},
           Case{"\v plain \f", kSpace, "plain"},
           Case{"a  b", kSpace, "a  b"},
           Case{"x", kSpace, "x"},
           Case{" gzip ,", kBlank, "gzip ,"},
           Case{"\r\n LOGIN\r\n", kBlank, "\r\n LOGIN\r\n"},
           Case{"\t\xc2\xa0\t", kBlank, "\xc2\xa0"},
       }) {
    EXPECT_EQ(Trim(c.in, c.set), c.out) << c.in;
  }
  EXPECT_EQ(Trim("\n two words \t"), "two words");
}

}  // namespace
}  // namespace platform::text
