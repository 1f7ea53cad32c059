#include "internal/service_provider/service_provider.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace service_provider {
namespace {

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

// A loopback port on which nothing listens: bound, then released.
int ClosedPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

TEST(Init, UnreachableDatabaseStopsTheBuild) {
  const auto path = std::filesystem::temp_directory_path() / ("velnorik-sp-" + std::to_string(::getpid()) + ".env");
  std::ofstream(path) << "DB_HOST=127.0.0.1\nDB_PORT=" << ClosedPort() << "\nDB_NAME=x\nDB_USER=x\nDB_PASSWORD=x\n";
  const auto container = InitWithConfig(path.string());
  std::filesystem::remove(path);
  ASSERT_FALSE(container);
  EXPECT_FALSE(container.error().Text().empty());
}

}  // namespace
}  // namespace service_provider
