/*
 * Pins down the rules of the configuration reader at three levels: ForEachLine on streams that
 * deliver short reads or fail, Parse on text in memory, and Load and Init on files and command
 * lines. Tables pair the text of a file with the values expected from it. Tests that need a file
 * write it into a directory that LoadFile makes before the test and removes after it. Where Init
 * ends the process, a death test runs it in a child process and checks the exit code and the
 * message.
 */
#include "internal/services/env/env.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/services/env/lines.hpp"
#include "internal/services/env/pieces.hpp"

namespace services::env {
namespace {

using Getter = std::function<std::string(const interfaces::IEnv&)>;

// Gives the flag as text, so that it fits Getter and can share a table with the string settings.
std::string GaFlag(const interfaces::IEnv& env) { return env.IsGAEnabled() ? "true" : "false"; }

// One row of the table: contents is parsed, getter reads a single setting from the result, and
// that is compared with expected. GoogleTest builds the test's name from name, so it must be
// unique and made of letters, digits or underscores.
struct Case {
  std::string name;
  std::string contents;
  Getter getter;
  std::string expected;
};

class ParseSettings : public testing::TestWithParam<Case> {};

TEST_P(ParseSettings, GivesTheValue) {
  const auto env = Parse(GetParam().contents);
  // The assertion ends the test on an error, before the next line dereferences twice: once for the
  // result, once for the pointer in it.
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(GetParam().getter(**env), GetParam().expected);
}

// 65535 - 8 = 65527 letters. With "DB_NAME=" in front the line has 65535 bytes, and its newline
// brings it to 65536, exactly kMaxLineBytes; one more byte is too many.
const std::string kLongValue(65535 - std::string_view("DB_NAME=").size(), 'v');

// An ignored line is no error, so its row expects "" from the getter of the setting the line seems
// to give. Where a later line must still be read, the row asks for that later setting instead:
// "=x" is skipped and STATIC_VERSION still gives 3. The lambda at the end replaces the default
// numbering with the rows' own names.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseSettings,
    testing::Values(
        Case{"PlainValue", "APP_PORT=8080\n", &interfaces::IEnv::GetAppPort, "8080"},
        Case{"SpacesAroundEqualsMakeAnUnknownKey", "APP_PORT = 8080\n", &interfaces::IEnv::GetAppPort, ""},
        Case{"SecondEqualsEndsTheValue", "DB_NAME=a=b\n", &interfaces::IEnv::GetDBName, "a"},
        Case{"EmptyValue", "DB_PASSWORD=\n", &interfaces::IEnv::GetDBPassword, ""},
        Case{"MissingKeyIsEmpty", "DB_HOST=h\n", &interfaces::IEnv::GetDBUser, ""},
        Case{"CommentLine", "# DB_HOST=x\n  #DB_HOST=y\n", &interfaces::IEnv::GetDBHost, ""},
        Case{"HashInsideValueIsText", "DB_HOST=x # note\n", &interfaces::IEnv::GetDBHost, "x # note"},
        Case{"QuotesKept", "SMTP_PASSWORD=\"se cret\"\n", &interfaces::IEnv::GetSMTPPassword, "\"se cret\""},
        Case{"LineTrimmedBothEnds", " \t ADMIN_USER=admin \t\r\n", &interfaces::IEnv::GetAdminUser, "admin"},
        Case{"SpaceAfterEqualsKept", "ADMIN_USER= admin\n", &interfaces::IEnv::GetAdminUser, " admin"},
        Case{"LineWithoutEqualsSkipped", "ADMIN_USER\nADMIN_EMAIL=a@b\n", &interfaces::IEnv::GetAdminEmail, "a@b"},
        Case{"EmptyKeyIgnored", "=x\nSTATIC_VERSION=3\n", &interfaces::IEnv::GetStaticVersion, "3"},
        Case{"LowerCaseKeyIgnored", "app_port=8080\n", &interfaces::IEnv::GetAppPort, ""},
        Case{"LaterLineWins", "DB_PORT=1\nDB_PORT=2\n", &interfaces::IEnv::GetDBPort, "2"},
        Case{"LastLineNeedsNoNewline", "DB_PORT=1\nSMTP_PORT=25", &interfaces::IEnv::GetSMTPPort, "25"},
        Case{"CrLfLikeLf", "SMTP_HOST=mail\r\nSMTP_USER=u\r\n", &interfaces::IEnv::GetSMTPHost, "mail"},
        Case{"GaTrue", "GA_ENABLED=true\n", GaFlag, "true"},
        Case{"GaCapitalised", "GA_ENABLED=True\n", GaFlag, "false"}, Case{"GaOne", "GA_ENABLED=1\n", GaFlag, "false"},
        Case{"GaEmpty", "GA_ENABLED=\n", GaFlag, "false"},
        Case{"GaTrueThenFalse", "GA_ENABLED=true\nGA_ENABLED=false\n", GaFlag, "false"},
        Case{"GaTrueWithCrLf", "GA_ENABLED=true\r\n", GaFlag, "true"},
        Case{"LongestLineRead", "DB_NAME=" + kLongValue + "\n", &interfaces::IEnv::GetDBName, kLongValue},
        Case{"LongestLastLineRead", "DB_NAME=" + kLongValue, &interfaces::IEnv::GetDBName, kLongValue},
        Case{"CacheBudget", "CACHE_MAX_MB=64\n", &interfaces::IEnv::GetCacheMaxMB, "64"},
        Case{"LinesAfterALongLineRead", std::string(65535, '#') + "\nDB_USER=u\n", &interfaces::IEnv::GetDBUser, "u"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Parse, SiteAddressPageSizeAndCachingHeaders) {
  struct Setting {
    std::string contents;
    std::string siteURL;
    std::size_t pageSize;
    bool cacheHeaders;
  };
  // A page size of 0 stands for none given, since the reader refuses 0 as a value. Both slashes at
  // the end of "/notes//" go, and "0010" is read in base ten as 10. Only the exact text "true"
  // switches the caching headers on.
  const Setting cases[] = {
      {"", "", 0, false},
      {"SITE_URL=https://blog.example\n", "https://blog.example", 0, false},
      {"SITE_URL=http://127.0.0.1:8080/\n", "http://127.0.0.1:8080", 0, false},
      {"SITE_URL=https://blog.example/notes//\n", "https://blog.example/notes", 0, false},
      {"PAGE_SIZE=\n", "", 0, false},
      {"PAGE_SIZE=1\n", "", 1, false},
      {"PAGE_SIZE=1000\n", "", 1000, false},
      {"PAGE_SIZE=0010\n", "", 10, false},
      {"CACHE_HEADERS=true\n", "", 0, true},
      {"CACHE_HEADERS=True\n", "", 0, false},
      {"CACHE_HEADERS=1\n", "", 0, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, which a plain loop would not do.
    SCOPED_TRACE(c.contents);
    const auto env = Parse(c.contents);
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_EQ((*env)->GetSiteURL(), c.siteURL);
    EXPECT_EQ((*env)->GetPageSize(), c.pageSize);
    EXPECT_EQ((*env)->IsCacheHeadersEnabled(), c.cacheHeaders);
  }
}

TEST(Parse, ABadSiteAddressOrPageSizeFailsTheWholeFile) {
  for (const std::string_view contents :
       {"SITE_URL=blog.example", "SITE_URL=https://", "SITE_URL=https://:80", "SITE_URL=https://a.example:",
        "SITE_URL=https://a.example:1234567", "SITE_URL=https://a.example?q", "SITE_URL=https://a.example/#x",
        "SITE_URL=https://u@a.example", "SITE_URL=https://a b", "SITE_URL=HTTPS://a.example", "SITE_URL=//a.example",
        "PAGE_SIZE=0", "PAGE_SIZE=1001", "PAGE_SIZE=-3", "PAGE_SIZE=+3", "PAGE_SIZE=3x", "PAGE_SIZE=99999"}) {
    SCOPED_TRACE(contents);
    const auto env = Parse(contents);
    ASSERT_FALSE(env);
    // Parse adds nothing in front of the reader's message, so the error must begin with the key of
    // the row's single line.
    const auto key = contents.substr(0, contents.find('='));
    EXPECT_THAT(env.error().Text(), testing::StartsWith(std::string(key) + " must be"));
  }
}

TEST(Parse, EveryKeyReachesItsGetter) {
  // Each setting gets a different value, so two keys that were swapped in the reader's table would
  // show up.
  const auto env = Parse(
      "APP_PORT=1\nDB_HOST=2\nDB_PORT=3\nDB_NAME=4\nDB_USER=5\nDB_PASSWORD=6\nSMTP_HOST=7\nSMTP_PORT=8\n"
      "SMTP_USER=9\nSMTP_PASSWORD=10\nSTATIC_VERSION=11\nGA_ENABLED=true\nADMIN_EMAIL=13\nADMIN_USER=14\n"
      "ADMIN_PASSWORD=15\nDB_TIMEOUT=16\nMAIL_RATE=17\nUPLOAD_DIR=18\n");
  ASSERT_TRUE(env) << env.error().Text();
  const interfaces::IEnv& e = **env;
  // Listed in the order of the expected values below. 12 is left out there because GA_ENABLED
  // holds its place in the text and is checked as a flag.
  const std::vector<std::string> texts{e.GetAppPort(),   e.GetDBHost(),        e.GetDBPort(),        e.GetDBName(),
                                       e.GetDBUser(),    e.GetDBPassword(),    e.GetSMTPHost(),      e.GetSMTPPort(),
                                       e.GetSMTPUser(),  e.GetSMTPPassword(),  e.GetStaticVersion(), e.GetAdminEmail(),
                                       e.GetAdminUser(), e.GetAdminPassword(), e.GetDBTimeout(),     e.GetMailRate(),
                                       e.GetUploadDir()};
  EXPECT_THAT(texts, testing::ElementsAre("1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "13", "14", "15",
                                          "16", "17", "18"));
  EXPECT_TRUE(e.IsGAEnabled());
}

TEST(Parse, TellsTheKeyOfEveryKnownValueCutAtASecondEquals) {
  std::vector<std::string> told;
  // Of these lines, DB_NAME has no second "=", UNKNOWN is no known key and the DB_HOST line is a
  // comment, so none of them is told. "SMTP_PASSWORD==x" is told with an empty value kept, and
  // "DB_USER=u=" although its cut removes nothing but the "=".
  const auto env = Parse(
      "ADMIN_PASSWORD=Tr0ub4dor=3xyz\nDB_NAME=plain\nGA_ENABLED=true=yes\nUNKNOWN=a=b\n# DB_HOST=a=b\n"
      "SMTP_PASSWORD==x\nDB_USER=u=\n",
      [&](std::string_view key) { told.emplace_back(key); });
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ((*env)->GetAdminPassword(), "Tr0ub4dor");
  EXPECT_THAT(told, testing::ElementsAre("ADMIN_PASSWORD", "GA_ENABLED", "SMTP_PASSWORD", "DB_USER"));
}

// The last input checks a line of spaces: it is not empty when handed out, and becomes so only
// when the reader trims it.
TEST(Parse, EmptyInputLeavesEverySettingEmpty) {
  for (const std::string_view contents : {"", "\n\n", "# only a comment\n", "   \r\n"}) {
    const auto env = Parse(contents);
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_EQ((*env)->GetAppPort(), "");
    EXPECT_EQ((*env)->GetDBHost(), "");
    EXPECT_EQ((*env)->GetAdminPassword(), "");
    EXPECT_FALSE((*env)->IsGAEnabled());
  }
}

// The texts reach 65536 bytes before any newline in three ways: one letter more with a newline,
// one more at the end of the input, and a "\r", which counts towards the limit although it is
// removed from the lines handed out.
TEST(Parse, ALineOverTheLimitFailsTheWholeFile) {
  for (const std::string& contents :
       {"DB_HOST=h\nDB_NAME=" + kLongValue + "x\n", "DB_NAME=" + kLongValue + "x", "DB_NAME=" + kLongValue + "\r\n"}) {
    const auto env = Parse(contents);
    ASSERT_FALSE(env);
    EXPECT_THAT(env.error().Text(), testing::HasSubstr("too long"));
  }
}

TEST(ForEachLine, HandsOutLinesAcrossShortReads) {
  // With one byte per read, "\r" and "\n" arrive apart and must still be taken as one line end.
  // The blank line between "bb" and "cc" is handed out as an empty one.
  PiecesBuffer oneByteAtATime("a\r\nbb\n\ncc", [] { return 1; });
  std::istream input(&oneByteAtATime);
  std::vector<std::string> lines;
  EXPECT_FALSE(ForEachLine(input, [&](std::string_view line) { lines.emplace_back(line); }));
  EXPECT_THAT(lines, testing::ElementsAre("a", "bb", "", "cc"));
}

// Fails the way a file stream's buffer does: errno set, then an exception
// that the stream turns into its bad state.
class FailingBuffer : public std::streambuf {
 protected:
  // The istream catches the exception and sets badbit without passing it on, because its exception
  // mask is left at the default. ForEachLine then takes the reason from errno, so errno has to be
  // set before the throw.
  int_type underflow() override {
    errno = EIO;
    throw std::ios_base::failure("read failed");
  }
};

TEST(ForEachLine, PassesOnAReadError) {
  FailingBuffer failing;
  std::istream input(&failing);
  EXPECT_EQ(ForEachLine(input, [](std::string_view) {}).Text(), "input/output error");
}

class LoadFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / ("velnorik-env-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& contents) {
    const auto path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. Binary mode writes the bytes unchanged.
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(LoadFile, ReadsTheSettings) {
  const auto env = Load(Write(".env", "APP_PORT=8080\nDB_HOST=127.0.0.1\n"));
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ((*env)->GetAppPort(), "8080");
  EXPECT_EQ((*env)->GetDBHost(), "127.0.0.1");
}

TEST_F(LoadFile, TheLongestLinesReadWholeAcrossTheFileBuffer) {
  // The first line fills the limit exactly. The last one has 10 + 65524 = 65534 bytes and no
  // newline, and the short line between them shows that reading goes on at the right place after a
  // full buffer.
  const auto env = Load(Write("long.env", "DB_NAME=" + kLongValue + "\nDB_USER=u\nSMTP_USER=" + kLongValue.substr(3)));
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ((*env)->GetDBName(), kLongValue);
  EXPECT_EQ((*env)->GetDBUser(), "u");
  EXPECT_EQ((*env)->GetSMTPUser(), kLongValue.substr(3));
}

// The "open" prefix belongs to failures before any reading; later ones begin with "read", as the
// next tests expect.
TEST_F(LoadFile, MissingFileNamesOperationPathAndReason) {
  const std::string path = (dir_ / "absent.env").string();
  const auto env = Load(path);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "open " + path + ": no such file or directory");
}

// Opening a directory for reading succeeds here and only the first read fails, so the message
// comes through ForEachLine and gets the "read" prefix.
TEST_F(LoadFile, DirectoryFailsOnRead) {
  const auto env = Load(dir_.string());
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "read " + dir_.string() + ": is a directory");
}

TEST_F(LoadFile, TooLongLineNamesTheFile) {
  const std::string path = Write("long.env", std::string(70000, 'x'));
  const auto env = Load(path);
  ASSERT_FALSE(env);
  EXPECT_THAT(env.error().Text(), testing::StartsWith("read " + path + ": line 1 is too long"));
}

TEST(InitDeathTest, HelpExitsWithZeroBeforeAnyFileIsRead) {
  // The closing null stands for the end of a real argv and is not counted in the 2 passed to Init.
  // The usage text must name the program as argv[0] gives it.
  const char* argv[] = {"./velnorik", "-help", nullptr};
  EXPECT_EXIT((void)Init(2, argv), testing::ExitedWithCode(0),
              "^Usage of \\./velnorik:\n  -config string\n    \tpath to \\.env config \\(default "
              "\"\\.\\./\\.\\./config/\\.env\"\\)\n$");
}

// The complaint about the option has to come first and the usage text after it, with exit code 2
// instead of the 0 of a help request.
TEST(InitDeathTest, UnknownOptionExitsWithTwo) {
  const char* argv[] = {"./velnorik", "-port", "80", nullptr};
  EXPECT_EXIT((void)Init(3, argv), testing::ExitedWithCode(2), "^flag provided but not defined: -port\nUsage of");
}

TEST_F(LoadFile, InitReadsTheFileNamedByTheOption) {
  const std::string path = Write("a.env", "ADMIN_USER=root\n");
  // Kept in a variable because argv only points to its characters, which must live until Init has
  // copied them.
  const std::string option = "-config=" + path;
  const char* argv[] = {"velnorik", option.c_str(), nullptr};
  const auto env = Init(2, argv);
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ((*env)->GetAdminUser(), "root");
}

TEST(Init, DefaultPathIsRelativeToTheWorkingDirectory) {
  // Reading a file that happens to be there would make the expected failure impossible, so the
  // test is skipped then.
  if (std::filesystem::exists("../../config/.env")) GTEST_SKIP() << "a real configuration sits at the default path";
  const char* argv[] = {"velnorik", nullptr};
  const auto env = Init(1, argv);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Text(), "open ../../config/.env: no such file or directory");
}

// The tests run in this package's directory; the example sits at the root.
TEST(Load, TheExampleConfigurationReads) {
  // The values below repeat those in the example file, so a change to these settings there needs
  // the same change here.
  const auto env = Load("../../../config/.env.example");
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ((*env)->GetAppPort(), "8080");
  EXPECT_EQ((*env)->GetDBHost(), "127.0.0.1");
  EXPECT_EQ((*env)->GetDBPort(), "3307");
  EXPECT_EQ((*env)->GetDBName(), "velnorik");
  EXPECT_EQ((*env)->GetAdminUser(), "admin");
  EXPECT_EQ((*env)->GetSMTPHost(), "");
  EXPECT_FALSE((*env)->IsGAEnabled());
}

}  // namespace
}  // namespace services::env
