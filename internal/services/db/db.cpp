/*
 * Turns the environment's database settings into a pool configuration, opens the pool and pings
 * the server before handing it out. The settings are checked in a fixed order: timeout, port, then
 * hosts, because a host entry without a port takes the one already parsed into the configuration.
 * A refused setting ends Init with an error that quotes the text, before the pool is opened.
 */
#include "internal/services/db/db.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/run_sync.hpp"

namespace services::db {

namespace {

// Gives nullopt unless the whole text is a number from 1 to 65535. For \"33o6\" from_chars reads
// 33 and stops at the letter, so end falls short of the text's end; \"70000\" parses but is out of
// range.
std::optional<unsigned> PortNumber(std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
  return port;
}

platform::Result<unsigned> ParsePort(const std::string& text) {
  const auto port = PortNumber(text);
  if (!port) {
    return platform::Fail(platform::Error("db: DB_PORT must be a port number from 1 to 65535, not \"" + text + "\""));
  }
  return *port;
}

// One entry of a DB_HOST list: host, host:port, [IPv6] or [IPv6]:port; an
// address with several colons and no brackets is a host without a port.
platform::Result<platform::sql::Endpoint> ParseNode(std::string_view entry, unsigned defaultPort) {
  const auto invalid = [&] {
    return platform::Fail(platform::Error("db: DB_HOST entry \"" + std::string(entry) +
                                          "\" must be host or host:port with a port from 1 to 65535"));
  };
  std::string_view host = entry;
  // Unset means the entry names no port and takes the default. Set but empty, as in \"db1:\", is
  // refused by PortNumber below.
  std::optional<std::string_view> port;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return invalid();
    // For \"[::1]:3307\" close is 4, so the host is the 3 characters \"::1\" and rest is
    // \":3307\".
    host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return invalid();
      port = rest.substr(1);
    }
  } else if (const auto colon = entry.find(':'); colon != std::string_view::npos && entry.rfind(':') == colon) {
    // Reached when the first colon is also the last, so \"db1:3307\" is split while \"::1\" stays
    // whole as a host.
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  // Catches an empty entry, \":3306\" and \"[]\" alike.
  if (host.empty()) return invalid();
  platform::sql::Endpoint node{std::string(host), defaultPort};
  if (port) {
    const auto number = PortNumber(*port);
    if (!number) return invalid();
    node.port = *number;
  }
  return node;
}

// A DB_HOST without a comma is one host, passed on as written; a list names
// the nodes of a cluster in order of preference.
platform::Error ApplyHosts(const std::string& text, platform::sql::Config& config) {
  config.host = text;
  if (text.find(',') == std::string::npos) return {};
  std::vector<platform::sql::Endpoint> nodes;
  for (std::string_view rest = text;;) {
    const auto comma = rest.find(',');
    // config.port must still be DB_PORT here, which is why the first node is copied in after the
    // loop. With DB_PORT 3306, \"a:3307,b\" gives a:3307 and b:3306. The last entry has no comma
    // and runs to the end, so a trailing comma yields an empty entry and an error.
    auto node = ParseNode(rest.substr(0, comma), config.port);
    if (!node) return node.error();
    nodes.push_back(std::move(*node));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  config.host = nodes.front().host;
  config.port = nodes.front().port;
  config.fallbacks.assign(nodes.begin() + 1, nodes.end());
  return {};
}

// Empty takes the pool's default.
platform::Result<unsigned> ParseTimeout(const std::string& text, unsigned fallback) {
  if (text.empty()) return fallback;
  constexpr unsigned kLongest = 3600;
  unsigned seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be the number: \"30s\" leaves a rest, and \"-5\" fails since from_chars
  // takes no minus sign for an unsigned type.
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
  const std::string& hosts = env.GetDBHost();
  const std::string& port = env.GetDBPort();
  config.dbname = env.GetDBName();
  // The configuration's initial value serves as the fallback, so an empty setting leaves it as it
  // was.
  auto timeout = ParseTimeout(env.GetDBTimeout(), config.timeoutSeconds);
  if (!timeout) return platform::Fail(timeout.error());
  config.timeoutSeconds = *timeout;

  auto parsedPort = ParsePort(port);
  if (!parsedPort) return platform::Fail(parsedPort.error());
  // Has to be set before ApplyHosts, which gives it to the entries that name no port.
  config.port = *parsedPort;
  if (auto err = ApplyHosts(hosts, config)) return platform::Fail(err);

  auto pool = platform::sql::Pool::Open(std::move(config));
  if (!pool) return pool;
  // Start-up has no request to be cancelled by: a background context.
  if (platform::Error pinged = platform::RunSync((*pool)->Ping(platform::Context{}))) {
    return platform::Fail(pinged);
  }
  return pool;
}

}  // namespace services::db
