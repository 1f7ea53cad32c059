/*
 * Checks what Parse gives for accepted and refused arguments, how Usage lays out its text, and how
 * ParseOrExit ends. ConfigFlags builds the one-option set that both parameterised suites run their
 * tables of argument lists against. The exit tests use EXPECT_EXIT, which runs the call in a child
 * process and matches its standard error, because ParseOrExit ends the process that calls it.
 */
#include "platform/flag/flag.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::flag {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "Usage of ./velnorik:\n"
    "  -config string\n"
    "    \tpath to .env config (default \"../../config/.env\")\n";

// Returned by value, so tests call Parse on a temporary; that works because Values holds its own
// strings and does not point back into the set.
FlagSet ConfigFlags() {
  FlagSet flags("./velnorik");
  flags.String("config", "../../config/.env", "path to .env config");
  return flags;
}

struct Accepted {
  Args args;
  std::string config;
  Args rest;
};

class ParseAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ParseAccepts, TakesTheValueAndStopsWhereOptionsEnd) {
  const auto parsed = ConfigFlags().Parse(GetParam().args);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->String("config"), GetParam().config);
  EXPECT_EQ(parsed->Rest(), GetParam().rest);
}

// The value is split off at the first "=", so "--config=a=b" gives "a=b", and "-config=" gives an
// empty string instead of the default. A separate value is taken even if it looks like an option
// ("-x"). A lone "-" stays in the rest as a plain argument, while the "--" that ends the options
// is dropped.
INSTANTIATE_TEST_SUITE_P(Syntax, ParseAccepts,
                         testing::Values(Accepted{{}, "../../config/.env", {}},                //
                                         Accepted{{"-config", "a.env"}, "a.env", {}},          //
                                         Accepted{{"--config", "a.env"}, "a.env", {}},         //
                                         Accepted{{"-config=a.env"}, "a.env", {}},             //
                                         Accepted{{"--config=a=b"}, "a=b", {}},                //
                                         Accepted{{"-config="}, "", {}},                       //
                                         Accepted{{"-config", "-x"}, "-x", {}},                //
                                         Accepted{{"-config", "a", "-config", "b"}, "b", {}},  //
                                         Accepted{
                                             {"run", "-config", "a"}, "../../config/.env", {"run", "-config", "a"}},
                                         Accepted{{"-", "-config", "a"}, "../../config/.env", {"-", "-config", "a"}},
                                         Accepted{{"--", "-config", "a"}, "../../config/.env", {"-config", "a"}},
                                         Accepted{{"-config", "a", "--", "-x"}, "a", {"-x"}},  //
                                         Accepted{{"-config", "a", "rest", "-x"}, "a", {"rest", "-x"}}));

struct Refused {
  Args args;
  std::string problem;
};

class ParseRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ParseRefuses, NamesTheProblemInOneLine) {
  const auto parsed = ConfigFlags().Parse(GetParam().args);
  ASSERT_FALSE(parsed);
  EXPECT_FALSE(parsed.error().Is(ErrHelp));
  EXPECT_EQ(parsed.error().Text(), GetParam().problem);
}

// An unknown option is reported with one dash and without its value, so "--x=1" becomes "-x"; a
// syntax error repeats the argument as typed. Names are case-sensitive, and three dashes or an
// empty name count as bad syntax, not as an unknown option.
INSTANTIATE_TEST_SUITE_P(Syntax, ParseRefuses,
                         testing::Values(Refused{{"-x"}, "flag provided but not defined: -x"},
                                         Refused{{"--x=1"}, "flag provided but not defined: -x"},
                                         Refused{{"-Config", "a"}, "flag provided but not defined: -Config"},
                                         Refused{{"-config"}, "flag needs an argument: -config"},
                                         Refused{{"--config"}, "flag needs an argument: -config"},
                                         Refused{{"---x"}, "bad flag syntax: ---x"},
                                         Refused{{"-=x"}, "bad flag syntax: -=x"},
                                         Refused{{"--=x"}, "bad flag syntax: --=x"},
                                         Refused{{"-config", "a", "-y"}, "flag provided but not defined: -y"}));

// The last list shows that a help request still counts after a valid option.
TEST(Parse, HelpInAnySpellingAsksForUsage) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-config", "a", "-h"}}) {
    const auto parsed = ConfigFlags().Parse(args);
    ASSERT_FALSE(parsed) << args.front();
    EXPECT_TRUE(parsed.error().Is(ErrHelp)) << parsed.error().Text();
  }
}

// Registering "h" takes the name away from the help request, so "-h" then takes a value.
TEST(Parse, AnOptionNamedHelpIsAnOrdinaryOption) {
  FlagSet flags("prog");
  flags.String("h", "x", "host");
  const auto parsed = flags.Parse(Args{"-h", "y"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->String("h"), "y");
}

TEST(Usage, ListsOptionsSortedWithQuotedDefaults) {
  EXPECT_EQ(ConfigFlags().Usage(), kUsage);

  // Registered in reverse order to show the sorting. An empty default prints no "(default ...)"
  // part, and control characters in a default come out as escapes.
  FlagSet flags("/usr/bin/tool");
  flags.String("zone", "", "time zone");
  flags.String("name", "say \"hi\"\\\n\x01\a", "greeting");
  EXPECT_EQ(flags.Usage(),
            "Usage of /usr/bin/tool:\n"
            "  -name string\n"
            "    \tgreeting (default \"say \\\"hi\\\"\\\\\\n\\x01\\a\")\n"
            "  -zone string\n"
            "    \ttime zone\n");
}

TEST(ParseOrExitDeathTest, HelpPrintsUsageAndExitsWithZero) {
  EXPECT_EXIT(ParseOrExit(ConfigFlags(), Args{"-help"}), testing::ExitedWithCode(0), "^Usage of ./velnorik:\n");
}

// The anchored pattern also fixes the order: the problem first, then the usage.
TEST(ParseOrExitDeathTest, ErrorPrintsProblemThenUsageAndExitsWithTwo) {
  EXPECT_EXIT(ParseOrExit(ConfigFlags(), Args{"-x"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of ./velnorik:\n  -config string\n");
}

TEST(ParseOrExit, ReturnsTheValuesWhenAllIsWell) {
  // String returns a reference into the temporary Values, which lives until the end of this full
  // expression.
  EXPECT_EQ(ParseOrExit(ConfigFlags(), Args{"-config=b.env"}).String("config"), "b.env");
}

}  // namespace
}  // namespace platform::flag
