#pragma once

// Helpers for tests that need a real server: the settings of the test server,
// a scratch database per test, so that tests running side by side never see
// each other's rows, and a port where no server listens.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/context/run_sync.hpp"
#include "platform/sql/pool.hpp"

namespace platform::sql::testing {

// The test server from VELNORIK_TEST_DB_HOST, _PORT, _NAME, _USER and
// _PASSWORD, or nullopt when any of them is unset.
inline std::optional<Config> ServerFromEnv() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  auto host = get("VELNORIK_TEST_DB_HOST"), port = get("VELNORIK_TEST_DB_PORT"), name = get("VELNORIK_TEST_DB_NAME"),
       user = get("VELNORIK_TEST_DB_USER"), password = get("VELNORIK_TEST_DB_PASSWORD");
  if (!host || !port || !name || !user || !password) return std::nullopt;
  Config config{*user, *password, *host, 0, *name};
  std::from_chars(port->data(), port->data() + port->size(), config.port);
  return config;
}

// A loopback port on which nothing listens: bound, then released.
inline unsigned FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0, which no server takes, when the probe itself fails.
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    address.sin_port = 0;
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

// The statements of a schema file: "--" comment lines dropped, split at ";".
inline std::vector<std::string> SchemaStatements(const std::string& path) {
  std::ifstream file(path);
  std::string line, statement;
  std::vector<std::string> statements;
  while (std::getline(file, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 2, "--") == 0) continue;
    statement += line + "\n";
    if (line.find_last_not_of(" \t") != std::string::npos && line[line.find_last_not_of(" \t")] == ';') {
      statements.push_back(statement);
      statement.clear();
    }
  }
  return statements;
}

// A database made for one test and dropped with this object. Its name is
// made from the test's name, so parallel test processes do not collide.
class ScratchDatabase {
 public:
  static Result<std::unique_ptr<ScratchDatabase>> Create(const Config& server, const std::string& testName,
                                                         const std::vector<std::string>& schema = {}) {
    std::string name = "vt_";
    for (char c : testName) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    if (name.size() > 64) name = name.substr(0, 40) + "_" + std::to_string(std::hash<std::string>{}(name));
    Config admin = server;
    admin.dbname.clear();
    auto adminPool = Pool::Open(admin);
    if (!adminPool) return Fail(adminPool.error());
    for (const std::string& sql : {"DROP DATABASE IF EXISTS `" + name + "`",
                                   "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"}) {
      auto done = RunSync((*adminPool)->Exec(Context{}, sql));
      if (!done) return Fail(done.error());
    }
    Config own = server;
    own.dbname = name;
    auto pool = Pool::Open(own);
    if (!pool) return Fail(pool.error());
    for (const std::string& sql : schema) {
      auto done = RunSync((*pool)->Exec(Context{}, sql));
      if (!done) return Fail(done.error());
    }
    return std::unique_ptr<ScratchDatabase>(new ScratchDatabase(std::move(*adminPool), std::move(*pool), own));
  }

  // A teardown has no one to report a failed drop to but the test's log.
  ~ScratchDatabase() {
    try {
      (void)RunSync(admin_->Exec(Context{}, "DROP DATABASE IF EXISTS `" + config_.dbname + "`"));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "scratch database %s left behind: %s\n", config_.dbname.c_str(), e.what());
    }
  }

  const std::shared_ptr<Pool>& pool() const { return pool_; }
  const Config& config() const { return config_; }

 private:
  ScratchDatabase(std::shared_ptr<Pool> admin, std::shared_ptr<Pool> pool, Config config)
      : admin_(std::move(admin)), pool_(std::move(pool)), config_(std::move(config)) {}

  std::shared_ptr<Pool> admin_;
  std::shared_ptr<Pool> pool_;
  Config config_;
};

}  // namespace platform::sql::testing
