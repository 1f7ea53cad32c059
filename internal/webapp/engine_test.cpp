/*
 * Tests the template functions and the loading of views on real files in a temporary directory.
 * The fixture writes a small set of views before each of its tests and removes it afterwards; the
 * tests then go through initEngine, Load and Render in that order. The process id in the directory
 * names keeps test processes running at the same time apart.
 */
#include "internal/webapp/engine.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/services/env/fake.hpp"

namespace webapp {
namespace {

TEST(Gridsep, TrueAfterEveryThirdItemButTheLast) {
  struct Case {
    std::int64_t i, l;
    bool want;
  };
  // {2, 3} and {8, 9} are third items that end their list and so get no separator; {2, 10}, {5, 7}
  // and {8, 10} have items after them.
  const Case cases[] = {{2, 10, true}, {2, 3, false},   {0, 1, false}, {5, 7, true}, {4, 5, false},
                        {4, 6, false}, {4, 100, false}, {8, 9, false}, {8, 10, true}};
  for (const Case& c : cases) EXPECT_EQ(gridsep(c.i, c.l), c.want) << c.i << "," << c.l;
}

class InitEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("webapp_engine_" + std::to_string(::getpid()));
    // Clears what a run that broke off under the same process id may have left.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "admin");
    Write("_layout.html", "<link href=\"/app.css?v={{version}}\">{{if ga}}GA{{end}}<main>{{embed}}</main>");
    // Shows the same html value twice, once through noescape and once escaped, so that one page
    // proves both.
    Write("index.html",
          "{{range $i, $a := .items}}{{$a}}{{if gridsep $i (len $.items)}}|{{end}}{{end}} "
          "{{noescape .html}} {{.html}} {{(now).Year}}");
    Write("admin/_layout.html", "admin:{{embed}}");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the content is in the file before
  // Load reads it.
  void Write(const std::string& name, std::string_view content) { std::ofstream(root_ / name) << content; }

  std::filesystem::path root_;
  services::env::FakeEnv env_;
};

TEST_F(InitEngineTest, RegistersTheBlogFunctionsAndReadsTheSettingsAtEachCall) {
  std::unique_ptr<ViewEngine> views = initEngine(env_, root_);
  ASSERT_FALSE(views->Load());
  platform::view::Value data =
      platform::view::Map{{"items", platform::view::List{"a", "b", "c", "d"}}, {"html", "<b>x</b>"}};

  platform::Result<std::string> page = views->Render("index", data, "_layout", {});
  ASSERT_TRUE(page) << page.error().Text();
  // The separator follows c, index 2 of 4 items, and d ends the list without one. The expected
  // text stops after the first two digits of the year, so it does not depend on the current date.
  EXPECT_THAT(*page, ::testing::StartsWith("<link href=\"/app.css?v=\"><main>abc|d <b>x</b> &lt;b&gt;x&lt;/b&gt; 20"));

  // Changed after Load and after a first render: the same engine must show the new values, which
  // it could not if they were read at registration.
  env_.staticVersion = "42";
  env_.gaEnabled = true;
  // Into the first page's room, of which nothing shows.
  page = views->Render("index", data, "_layout", std::move(*page));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_THAT(*page, ::testing::StartsWith("<link href=\"/app.css?v=42\">GA<main>"));
}

TEST_F(InitEngineTest, RendersThroughTheRendererInterface) {
  std::unique_ptr<ViewEngine> views = initEngine(env_, root_);
  ASSERT_FALSE(views->Load());
  const platform::http::Renderer& renderer = *views;
  EXPECT_EQ(renderer.Render("missing", platform::view::Map{}, "_layout", {}).error().Text(),
            "render: template missing does not exist");
  // The view exists here, so the error can only come from the layout.
  EXPECT_EQ(renderer.Render("index", platform::view::Map{}, "admin/missing", {}).error().Text(),
            "render: layout admin/missing does not exist");
}

TEST(ViewEngineLoad, AFailedLoadIsPrintedAsOneViewsLineOnce) {
  const auto root = std::filesystem::temp_directory_path() / ("webapp_views_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::ofstream(root / "a.html") << "a";
  // The action opened on the second line is never closed, hence the 2 in the expected message; the
  // line break in the name is printed as a space.
  std::ofstream(root / "b\nc.html") << "line\n{{.x";  // a name that would break the line
  struct Case {
    std::filesystem::path directory;
    std::string printed;
  };
  const Case cases[] = {
      {root, "views: template: b c:2: unclosed action\n"},
      {root / "absent", "views: open " + (root / "absent").string() + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // A new engine for each case, because one engine reads its directory only once.
    ViewEngine views(c.directory, ".html");
    testing::internal::CaptureStdout();
    const platform::Error e = views.Load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_TRUE(e);
    testing::internal::CaptureStdout();
    // The second call gives no error although the first failed, so only the first answer tells
    // whether the views were read.
    EXPECT_FALSE(views.Load()) << "the walk is never repeated";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace webapp
