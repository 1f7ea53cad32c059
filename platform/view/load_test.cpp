/*
 * Checks loading a directory of templates into an Engine: how files get their names, what a broken
 * file or an absent directory leaves behind, and that functions must be known first. The fixture
 * gives the running test a directory of its own, which tests fill with Write before they call
 * Load. Three tests also capture stdout to pin that loading prints nothing.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/view/engine.hpp"

namespace platform::view {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs out of each other's directories.
    root_ = fs::temp_directory_path() / ("view_load_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& relative, std::string_view content) {
    fs::path path = root_ / relative;
    // Creates the parents first, so tests can name nested files directly.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  fs::path root_;
};

TEST_F(LoadTest, NamesFilesByRelativePathAndSkipsOtherExtensions) {
  Write("_layout.html", "[{{embed}}]");
  Write("index.html", "index");
  Write("admin/foo.html", "admin foo");
  Write("old.htm", "not a view");
  // Would fail to parse, so a successful Load shows that the extension kept it out.
  Write("notes.txt", "{{broken");
  Engine engine;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine.Load(root_, ".html"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(engine.Render("admin/foo", Map{}, "_layout").value(), "[admin foo]");
  EXPECT_EQ(engine.Render("index", Map{}, "_layout").value(), "[index]");
  EXPECT_FALSE(engine.Has("old"));
  EXPECT_FALSE(engine.Has("admin/foo.html"));
}

// The library reports nothing itself: the error comes back, and printing it
// is the program's choice.
TEST_F(LoadTest, ABrokenFileStopsTheWalkAndIsTheErrorPrintedNowhere) {
  Write("a.html", "a");
  Write("b/inner.html", "inner");
  // The action opens on the second line and never closes, hence "c:2" in the expected error.
  Write("c.html", "line\n{{.x");
  Write("d.html", "d");
  Write("e/late.html", "late");
  Engine engine;
  testing::internal::CaptureStdout();
  Error e = engine.Load(root_, ".html");
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "template: c:2: unclosed action");
  EXPECT_EQ(printed, "");
  // Files that come before the broken one in name order stay usable; those after it were not
  // loaded.
  EXPECT_TRUE(engine.Has("a"));
  EXPECT_TRUE(engine.Has("b/inner"));
  for (std::string_view name : {"c", "d", "e/late"}) {
    EXPECT_EQ(engine.Render(name, Map{}).error().Text(), fmt::format("render: template {} does not exist", name));
  }
  // The walk is never repeated, even after the file is fixed.
  Write("c.html", "fixed");
  EXPECT_FALSE(engine.Load(root_, ".html"));
  // The second Load reports success without reading the directory again, so the name stays
  // unknown.
  EXPECT_FALSE(engine.Has("c"));
}

TEST_F(LoadTest, AMissingDirectoryIsReported) {
  Engine engine;
  testing::internal::CaptureStdout();
  Error e = engine.Load(root_ / "absent", ".html");
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), ::testing::StartsWith("open "));
  EXPECT_EQ(printed, "");
}

TEST_F(LoadTest, FunctionsMustBeRegisteredBeforeLoading) {
  Write("uses.html", "{{version}}");
  Engine engine;
  // Function names are resolved while parsing, so the failure shows up in Load and not in Render.
  EXPECT_THAT(engine.Load(root_, ".html").Text(), HasSubstr("function \"version\" not defined"));

  Engine ready;
  ready.AddFunc("version", [](std::span<const Value>) -> Result<Value> { return Value("v1"); });
  EXPECT_FALSE(ready.Load(root_, ".html"));
  EXPECT_EQ(ready.Render("uses", Map{}).value(), "v1");
}

}  // namespace
}  // namespace platform::view
