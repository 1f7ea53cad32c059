#include "internal/services/db/db.hpp"

#include <charconv>
#include <string>

#include "platform/sql/run_sync.hpp"

namespace services::db {

namespace {

platform::Result<unsigned> ParsePort(const std::string& text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) {
    return platform::Fail(platform::Error("db: DB_PORT must be a port number from 1 to 65535, not \"" + text + "\""));
  }
  return port;
}

// Empty takes the pool's default.
platform::Result<unsigned> ParseTimeout(const std::string& text, unsigned fallback) {
  if (text.empty()) return fallback;
  constexpr unsigned kLongest = 3600;
  unsigned seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc{} || end != text.data() + text.size() || seconds == 0 || seconds > kLongest) {
    return platform::Fail(
        platform::Error("db: DB_TIMEOUT must be a number of seconds from 1 to 3600, not \"" + text + "\""));
  }
  return seconds;
}

}  // namespace

platform::Result<std::shared_ptr<platform::sql::Pool>> Init(const interfaces::IEnv& env) {
  platform::sql::Config config;
  config.user = env.GetDBUser();
  config.password = env.GetDBPassword();
  config.host = env.GetDBHost();
  const std::string& port = env.GetDBPort();
  config.dbname = env.GetDBName();
  auto timeout = ParseTimeout(env.GetDBTimeout(), config.timeoutSeconds);
  if (!timeout) return platform::Fail(timeout.error());
  config.timeoutSeconds = *timeout;

  auto parsedPort = ParsePort(port);
  if (!parsedPort) return platform::Fail(parsedPort.error());
  config.port = *parsedPort;

  auto pool = platform::sql::Pool::Open(std::move(config));
  if (!pool) return pool;
  // Start-up has no request to be cancelled by: a background context.
  if (platform::Error pinged = platform::sql::RunSync((*pool)->Ping(platform::Context{}))) {
    return platform::Fail(pinged);
  }
  return pool;
}

}  // namespace services::db
