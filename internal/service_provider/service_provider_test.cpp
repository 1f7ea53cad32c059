/*
 * Runs Init against configurations that cannot work and checks that the failure comes back as an
 * error result instead of a container. One case names a file that does not exist, the other a
 * loopback port taken from FreeLoopbackPort.
 */
#include "internal/service_provider/service_provider.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/testing.hpp"

namespace service_provider {
namespace {

using platform::sql::testing::FreeLoopbackPort;

platform::Result<std::unique_ptr<ServiceProvider>> InitWithConfig(const std::string& path) {
  const std::string option = "-config=" + path;
  const char* argv[] = {"velnorik", option.c_str(), nullptr};
  return Init(2, argv);
}

TEST(Init, ConfigurationErrorComesBackUnchanged) {
  const auto container = InitWithConfig("/nonexistent/x.env");
  ASSERT_FALSE(container);
  EXPECT_EQ(container.error().Text(), "open /nonexistent/x.env: no such file or directory");
}

TEST(Init, UnreachableDatabaseStopsTheBuild) {
  const auto path = std::filesystem::temp_directory_path() / ("velnorik-sp-" + std::to_string(::getpid()) + ".env");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Init reads it.
  std::ofstream(path) << "DB_HOST=127.0.0.1\nDB_PORT=" << FreeLoopbackPort()
                      << "\nDB_NAME=x\nDB_USER=x\nDB_PASSWORD=x\n";
  const auto container = InitWithConfig(path.string());
  std::filesystem::remove(path);
  ASSERT_FALSE(container);
  EXPECT_FALSE(container.error().Text().empty());
}

}  // namespace
}  // namespace service_provider
