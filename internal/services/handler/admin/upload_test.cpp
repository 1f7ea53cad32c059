/*
 * Checks three things apart: how an image is recognised by its leading bytes, how one is stored,
 * and which upload directory is chosen and accepted. The storing tests work on real files through
 * a fixture that gives each of them an empty root and removes it afterwards. The other tests write
 * nothing and only compare what the functions return.
 */
#include "internal/services/handler/admin/upload.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "internal/services/env/fake.hpp"

namespace services::handler::admin {
namespace {

namespace fs = std::filesystem;

TEST(ImageExtension, OnlyTheFirstBytesDecide) {
  struct Case {
    std::string data;
    std::optional<std::string_view> extension;
  };
  // The cases with zero bytes give their length, 16, because a string made from the bare literal
  // would end at the first zero: the RIFF ones would shrink to five bytes and lose the WEBP or
  // WAVE mark that tells them apart.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n", "png"},
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "png"},
      {"\xff\xd8\xff\xe0", "jpg"},
      {"GIF87a", "gif"},
      {"GIF89a=alert(1)//", "gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "webp"},
      {"\x89PNG\r\n", std::nullopt},                                    // cut short
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), std::nullopt},  // another RIFF kind
      {"RIFF", std::nullopt},
      {"GIF90a", std::nullopt},
      {"\xff\xd8", std::nullopt},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
      {"<html>\x89PNG\r\n\x1a\n", std::nullopt},
      {" \x89PNG\r\n\x1a\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageExtension(c.data), c.extension) << c.data;
}

class StoreImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory;
    // the removal that follows clears what a killed run with the same id left behind.
    root_ = fs::temp_directory_path() / ("store_image_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  fs::path root_;
};

TEST_F(StoreImageTest, WritesTheWholeFileUnderTheMonthWithAFreshName) {
  const std::time_t march2024 = 1'710'000'000;  // 9 March 2024 in every zone
  auto first = StoreImage(root_, "first", "png", march2024);
  auto second = StoreImage(root_, "second", "png", march2024);
  // These must stop the test, since the lines below dereference both results.
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  const std::regex name(R"(2024/03/[0-9a-f]{32}\.png)");
  EXPECT_TRUE(std::regex_match(*first, name)) << *first;
  EXPECT_TRUE(std::regex_match(*second, name)) << *second;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(Read(root_ / *first), "first");
  EXPECT_EQ(Read(root_ / *second), "second");
  // Nothing else was left: no temporary names beside the two files.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "2024" / "03"), fs::directory_iterator()), 2);
}

TEST_F(StoreImageTest, ARootThatCannotHoldFilesIsAnError) {
  // A regular file as the root fails for every user, whereas a directory without write permission
  // would not stop a privileged one.
  std::ofstream(root_ / "file") << "x";
  auto stored = StoreImage(root_ / "file", "data", "png", 1'710'000'000);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().Text().find("upload: make"), std::string::npos) << stored.error().Text();
}

TEST(UploadRoot, DefaultIsTheProjectsWebUploadsAndAGivenOneMustExist) {
  services::env::FakeEnv env;
  EXPECT_EQ(UploadRoot(env), fs::path("../../web/uploads"));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the check
  // passed.
  EXPECT_FALSE(CheckUploadRoot(env)) << "the default is made on the first upload";
  env.uploadDir = fs::temp_directory_path().string();
  EXPECT_EQ(UploadRoot(env), fs::temp_directory_path());
  EXPECT_FALSE(CheckUploadRoot(env));
  env.uploadDir = "/nonexistent/velnorik";
  EXPECT_EQ(CheckUploadRoot(env).Text(), "config: UPLOAD_DIR /nonexistent/velnorik is not a directory");
}

}  // namespace
}  // namespace services::handler::admin
