#include "internal/services/env/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/services/env/lines.hpp"
#include "platform/flag/flag.hpp"
#include "platform/log/log.hpp"

namespace services::env {

namespace {

// The settings of the configuration file, written only while it is read.
class env final : public interfaces::IEnv {
 public:
  static platform::Result<std::unique_ptr<interfaces::IEnv>> Read(const ByteSource& source, const OnCutValue& onCut) {
    auto settings = std::make_unique<env>();
    if (auto error = ForEachLine(source, [&](std::string_view line) { settings->Apply(line, onCut); })) {
      return platform::Fail(std::move(error));
    }
    if (auto error = settings->ReadShutdownTimeout()) return platform::Fail(std::move(error));
    if (auto error = settings->Check()) return platform::Fail(std::move(error));
    return settings;
  }

  const std::string& GetAppPort() const override { return appPort; }
  const std::string& GetDBHost() const override { return dbHost; }
  const std::string& GetDBPort() const override { return dbPort; }
  const std::string& GetDBName() const override { return dbName; }
  const std::string& GetDBUser() const override { return dbUser; }
  const std::string& GetDBPassword() const override { return dbPassword; }
  const std::string& GetDBTimeout() const override { return dbTimeout; }
  const std::string& GetSMTPPort() const override { return smtpPort; }
  const std::string& GetSMTPHost() const override { return smtpHost; }
  const std::string& GetSMTPUser() const override { return smtpUser; }
  const std::string& GetSMTPPassword() const override { return smtpPassword; }
  const std::string& GetStaticVersion() const override { return staticVersion; }
  bool IsGAEnabled() const override { return gaEnabled; }
  const std::string& GetAdminEmail() const override { return adminEmail; }
  const std::string& GetAdminUser() const override { return adminUser; }
  const std::string& GetAdminPassword() const override { return adminPassword; }
  const std::string& GetCacheSyncInterval() const override { return cacheSyncInterval; }
  const std::string& GetAccessLog() const override { return accessLog; }
  const std::string& GetMetricsAddr() const override { return metricsAddr; }
  std::chrono::seconds GetShutdownTimeout() const override { return shutdownTimeout; }
  const std::string& GetSiteURL() const override { return siteURL; }
  std::size_t GetPageSize() const override { return pageSize; }
  bool IsCacheHeadersEnabled() const override { return cacheHeaders == "true"; }
  const std::string& GetMailRate() const override { return mailRate; }
  const std::string& GetCacheMaxMB() const override { return cacheMaxMB; }
  const std::string& GetUploadDir() const override { return uploadDir; }

 private:
  static constexpr int kMaxShutdownSeconds = 3600;

  platform::Error ReadShutdownTimeout() {
    if (shutdownTimeoutText.empty()) return {};
    int seconds = -1;
    const char* end = shutdownTimeoutText.data() + shutdownTimeoutText.size();
    const auto [stop, ec] = std::from_chars(shutdownTimeoutText.data(), end, seconds);
    if (ec != std::errc() || stop != end || seconds < 0 || seconds > kMaxShutdownSeconds) {
      return platform::Error(fmt::format("SHUTDOWN_TIMEOUT must be whole seconds from 0 to {}, not \"{}\"",
                                         kMaxShutdownSeconds, shutdownTimeoutText));
    }
    shutdownTimeout = std::chrono::seconds(seconds);
    return {};
  }

  static std::string_view TrimSpace(std::string_view text) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
  }

  // One "KEY=value" line. The line is cut at every "=", so the value ends at
  // a second "="; comments take a whole line; unknown keys are ignored. A
  // known key whose value was cut is told to onCut.
  void Apply(std::string_view line, const OnCutValue& onCut) {
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    const bool cut = value.find('=') != std::string_view::npos;
    value = value.substr(0, value.find('='));
    const auto tellIfCut = [&] {
      if (cut && onCut) onCut(key);
    };

    if (key == "GA_ENABLED") {
      gaEnabled = value == "true";
      tellIfCut();
      return;
    }
    static constexpr std::pair<std::string_view, std::string env::*> kTextKeys[] = {
        {"APP_PORT", &env::appPort},
        {"DB_HOST", &env::dbHost},
        {"DB_PORT", &env::dbPort},
        {"DB_NAME", &env::dbName},
        {"DB_USER", &env::dbUser},
        {"DB_PASSWORD", &env::dbPassword},
        {"DB_TIMEOUT", &env::dbTimeout},
        {"SMTP_HOST", &env::smtpHost},
        {"SMTP_PORT", &env::smtpPort},
        {"SMTP_USER", &env::smtpUser},
        {"SMTP_PASSWORD", &env::smtpPassword},
        {"STATIC_VERSION", &env::staticVersion},
        {"ADMIN_EMAIL", &env::adminEmail},
        {"ADMIN_USER", &env::adminUser},
        {"ADMIN_PASSWORD", &env::adminPassword},
        {"CACHE_SYNC_INTERVAL_MS", &env::cacheSyncInterval},
        {"ACCESS_LOG", &env::accessLog},
        {"METRICS_ADDR", &env::metricsAddr},
        {"SHUTDOWN_TIMEOUT", &env::shutdownTimeoutText},
        {"SITE_URL", &env::siteURL},
        {"PAGE_SIZE", &env::pageSizeText},
        {"CACHE_HEADERS", &env::cacheHeaders},
        {"MAIL_RATE", &env::mailRate},
        {"CACHE_MAX_MB", &env::cacheMaxMB},
        {"UPLOAD_DIR", &env::uploadDir},
    };
    const auto known = std::ranges::find(kTextKeys, key, &std::pair<std::string_view, std::string env::*>::first);
    if (known == std::end(kTextKeys)) return;
    this->*(known->second) = value;
    tellIfCut();
  }

  std::string appPort;
  std::string dbHost;
  std::string dbPort;
  std::string dbName;
  std::string dbUser;
  std::string dbPassword;
  std::string dbTimeout;
  std::string smtpHost;
  std::string smtpPort;
  std::string smtpUser;
  std::string smtpPassword;
  std::string staticVersion;
  bool gaEnabled = false;
  std::string adminEmail;
  std::string adminUser;
  std::string adminPassword;
  std::string cacheSyncInterval;
  std::string accessLog;
  std::string metricsAddr;
  std::string shutdownTimeoutText;
  std::chrono::seconds shutdownTimeout{10};
  std::string siteURL;
  std::string pageSizeText;
  std::size_t pageSize = 0;
  std::string cacheHeaders;

  // The settings that have a form of their own, once the whole file is read.
  platform::Error Check() {
    if (auto error = CheckSiteURL()) return error;
    return CheckPageSize();
  }

  // An absolute http(s) address: a host, perhaps a port and a path, nothing
  // after them; kept without its trailing "/" so that paths append to it.
  platform::Error CheckSiteURL() {
    if (siteURL.empty()) return {};
    const auto bad = [&] {
      return platform::Error(fmt::format("SITE_URL must be an absolute http or https address such as "
                                         "https://example.org/blog, not \"{}\"", siteURL));
    };
    std::string_view rest = siteURL;
    if (rest.starts_with("https://")) rest.remove_prefix(8);
    else if (rest.starts_with("http://")) rest.remove_prefix(7);
    else return bad();
    const auto authority = rest.substr(0, rest.find('/'));
    const auto host = authority.substr(0, authority.rfind(':') == std::string_view::npos ? authority.size()
                                                                                        : authority.rfind(':'));
    const auto port = authority.substr(host.size());
    const auto isHostChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; };
    const auto isPathChar = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~/%!$&'()*+,;=:@").contains(c);
    };
    const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (host.empty() || !std::ranges::all_of(host, isHostChar)) return bad();
    if (!port.empty() && (port.size() < 2 || port.size() > 6 || !std::ranges::all_of(port.substr(1), isDigit))) {
      return bad();
    }
    if (!std::ranges::all_of(rest.substr(authority.size()), isPathChar)) return bad();
    while (siteURL.ends_with('/')) siteURL.pop_back();
    return {};
  }

  // Empty keeps every article on one page.
  platform::Error CheckPageSize() {
    static constexpr std::size_t kMostPerPage = 1000;
    if (pageSizeText.empty()) return {};
    std::size_t parsed = 0;
    const bool digits = pageSizeText.size() <= 4 && std::ranges::all_of(pageSizeText, [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (digits) parsed = std::stoul(pageSizeText);
    if (parsed < 1 || parsed > kMostPerPage) {
      return platform::Error(fmt::format("PAGE_SIZE must be empty or a whole number from 1 to {}, not \"{}\"",
                                         kMostPerPage, pageSizeText));
    }
    pageSize = parsed;
    return {};
  }
  std::string mailRate;
  std::string cacheMaxMB;
  std::string uploadDir;
};

// The system's reason for errno in the usual lower-case form ("no such file
// or directory").
std::string SystemReason(int errorNumber) {
  std::string reason = std::generic_category().message(errorNumber);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// Closes the descriptor on every way out.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { ::close(fd_); }

  platform::Result<std::size_t> Read(std::span<char> buffer) const {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return platform::Fail(platform::Error(SystemReason(errno)));
    }
  }

 private:
  int fd_;
};

}  // namespace

platform::Result<std::unique_ptr<interfaces::IEnv>> Load(const std::string& path, const OnCutValue& onCut) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return platform::Fail(platform::Error(fmt::format("open {}: {}", path, SystemReason(errno))));

  const File file(fd);
  auto settings = env::Read([&](std::span<char> buffer) { return file.Read(buffer); }, onCut);
  if (!settings) return platform::Fail(platform::Error(fmt::format("read {}: {}", path, settings.error().Text())));
  return settings;
}

platform::Result<std::unique_ptr<interfaces::IEnv>> Parse(std::string_view contents, const OnCutValue& onCut) {
  return env::Read(
      [&](std::span<char> buffer) -> platform::Result<std::size_t> {
        const std::size_t taken = std::min(buffer.size(), contents.size());
        std::copy_n(contents.begin(), taken, buffer.begin());
        contents.remove_prefix(taken);
        return taken;
      },
      onCut);
}

platform::Result<std::unique_ptr<interfaces::IEnv>> Init(int argc, const char* const* argv) {
  const bool hasProgram = argc > 0 && argv[0] != nullptr;
  const std::vector<std::string> args(argv + (hasProgram ? 1 : 0), argv + std::max(argc, 0));

  platform::flag::FlagSet flags(hasProgram ? argv[0] : "");
  flags.String("config", "../../config/.env", "path to .env config");
  const auto options = platform::flag::ParseOrExit(flags, args);
  // The value itself is never logged: it may be a password.
  return Load(options.String("config"), [](std::string_view key) {
    platform::log::Print(fmt::format("configuration: the value of {} holds a second \"=\"; only the part before it "
                                     "is used",
                                     key));
  });
}

}  // namespace services::env
