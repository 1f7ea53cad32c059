/*
 * Turns configuration text, lines of KEY=value, into a filled Settings object behind the IEnv
 * interface. Init takes the path from the command line and hands it to Load; Load and Parse both
 * go through Read, which feeds the lines to a Reader and then asks it to finish. While lines come
 * in, values are only stored as text; checks and conversions happen once, in Finish. Errors travel
 * back as results, and the half-filled settings are dropped with the Reader.
 */
#include "internal/services/env/env.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <spanstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/services/env/lines.hpp"
#include "internal/services/env/settings.hpp"
#include "platform/flag/flag.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace services::env {

namespace {

constexpr int kMaxShutdownSeconds = 3600;
constexpr std::size_t kMostPerPage = 1000;

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// from_chars takes neither a leading space nor a "+", and stop != end refuses leftovers, so "10s"
// fails although 10 was read. A number too large for int fails through ec. Both 0 and 3600 are
// accepted.
platform::Result<std::chrono::seconds> ShutdownTimeout(const std::string& text) {
  int seconds = -1;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, seconds);
  if (ec != std::errc() || stop != end || seconds < 0 || seconds > kMaxShutdownSeconds) {
    return platform::Fail(platform::Error(
        fmt::format("SHUTDOWN_TIMEOUT must be whole seconds from 0 to {}, not \"{}\"", kMaxShutdownSeconds, text)));
  }
  return std::chrono::seconds(seconds);
}

// An absolute http(s) address: a host, perhaps a port and a path, nothing
// after them; kept without its trailing "/" so that paths append to it.
platform::Result<std::string> SiteURL(const std::string& text) {
  const auto bad = [&] {
    return platform::Fail(platform::Error(fmt::format(
        "SITE_URL must be an absolute http or https address such as https://example.org/blog, not \"{}\"", text)));
  };
  std::string_view rest = text;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);
  else return bad();
  // For "blog.example:8080/notes" authority is "blog.example:8080", host "blog.example" and port
  // ":8080". Without a "/" find gives npos and substr takes everything.
  const auto authority = rest.substr(0, rest.find('/'));
  const auto host =
      authority.substr(0, authority.rfind(':') == std::string_view::npos ? authority.size() : authority.rfind(':'));
  const auto port = authority.substr(host.size());
  const auto isHostChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; };
  const auto isPathChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~/%!$&'()*+,;=:@").contains(c);
  };
  if (host.empty() || !std::ranges::all_of(host, isHostChar)) return bad();
  // port still carries its colon, so sizes 2 to 6 mean one to five digits, and a bare ":" at the
  // end is refused.
  if (!port.empty() && (port.size() < 2 || port.size() > 6 || !std::ranges::all_of(port.substr(1), IsDigit))) {
    return bad();
  }
  if (!std::ranges::all_of(rest.substr(authority.size()), isPathChar)) return bad();
  std::string url = text;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

platform::Result<std::size_t> PageSize(const std::string& text) {
  std::size_t parsed = 0;
  // At most four digits reach stoul, so it cannot overflow; longer or other text leaves parsed at
  // 0, which the range check refuses. Text must not be empty: all_of holds for it and stoul would
  // throw, so ReadInto turns it away first.
  if (text.size() <= 4 && std::ranges::all_of(text, IsDigit)) parsed = std::stoul(text);
  if (parsed < 1 || parsed > kMostPerPage) {
    return platform::Fail(platform::Error(
        fmt::format("PAGE_SIZE must be empty or a whole number from 1 to {}, not \"{}\"", kMostPerPage, text)));
  }
  return parsed;
}

// Sets field to what parse makes of text, when the file gives the setting.
template <class T, class Parse>
platform::Error ReadInto(T& field, const std::string& text, Parse parse) {
  // A setting that is missing or has no value keeps the default already in field.
  if (text.empty()) return {};
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  field = std::move(*parsed);
  return {};
}

// Fills settings line by line. The settings with a form of their own stay
// text until the whole file is read: the last line that gives one wins.
class Reader {
 public:
  // Keeps only a reference, so onCut must outlive the Reader.
  explicit Reader(const OnCutValue& onCut) : onCut_(onCut) {}

  // One "KEY=value" line. The line is cut at every "=", so the value ends at
  // a second "="; comments take a whole line; unknown keys are ignored. A
  // known key whose value was cut is told to onCut.
  void Apply(std::string_view line) {
    // Trimming touches the ends of the line only: in "APP_PORT = 8080" the key keeps its space and
    // matches nothing.
    line = platform::text::Trim(line);
    if (line.empty() || line.front() == '#') return;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    std::string* field = FieldOf(key);
    if (field == nullptr) return;
    *field = value.substr(0, value.find('='));
    // An empty std::function throws when called, hence the test. For "DB_USER=u=" the value stored
    // is "u", and the key is told although nothing follows the second "=".
    if (value.contains('=') && onCut_) onCut_(key);
  }

  // Call it once, after the last line: success moves settings_ away, and FieldOf would then
  // dereference null. The first refused value ends it, so a file with several bad values reports
  // just one.
  platform::Result<std::unique_ptr<interfaces::IEnv>> Finish() {
    settings_->gaEnabled = gaEnabled_ == "true";
    settings_->cacheHeaders = cacheHeaders_ == "true";
    if (auto error = ReadInto(settings_->shutdownTimeout, shutdownTimeout_, ShutdownTimeout)) {
      return platform::Fail(std::move(error));
    }
    if (auto error = ReadInto(settings_->siteURL, siteURL_, SiteURL)) return platform::Fail(std::move(error));
    if (auto error = ReadInto(settings_->pageSize, pageSize_, PageSize)) return platform::Fail(std::move(error));
    return std::move(settings_);
  }

 private:
  std::string* FieldOf(std::string_view key) {
    Settings& s = *settings_;
    // Built on each call because the pointers lead into this Reader's own objects. Five keys point
    // to strings of the Reader instead of Settings, since Finish converts or checks their text.
    const std::pair<std::string_view, std::string*> fields[] = {
        {"APP_PORT", &s.appPort},
        {"DB_HOST", &s.dbHost},
        {"DB_PORT", &s.dbPort},
        {"DB_NAME", &s.dbName},
        {"DB_USER", &s.dbUser},
        {"DB_PASSWORD", &s.dbPassword},
        {"DB_TIMEOUT", &s.dbTimeout},
        {"SMTP_HOST", &s.smtpHost},
        {"SMTP_PORT", &s.smtpPort},
        {"SMTP_USER", &s.smtpUser},
        {"SMTP_PASSWORD", &s.smtpPassword},
        {"STATIC_VERSION", &s.staticVersion},
        {"GA_ENABLED", &gaEnabled_},
        {"ADMIN_EMAIL", &s.adminEmail},
        {"ADMIN_USER", &s.adminUser},
        {"ADMIN_PASSWORD", &s.adminPassword},
        {"CACHE_SYNC_INTERVAL_MS", &s.cacheSyncInterval},
        {"ACCESS_LOG", &s.accessLog},
        {"METRICS_ADDR", &s.metricsAddr},
        {"SHUTDOWN_TIMEOUT", &shutdownTimeout_},
        {"SITE_URL", &siteURL_},
        {"PAGE_SIZE", &pageSize_},
        {"CACHE_HEADERS", &cacheHeaders_},
        {"MAIL_RATE", &s.mailRate},
        {"CACHE_MAX_MB", &s.cacheMaxMB},
        {"UPLOAD_DIR", &s.uploadDir},
    };
    const auto known = std::ranges::find(fields, key, &std::pair<std::string_view, std::string*>::first);
    return known == std::end(fields) ? nullptr : known->second;
  }

  const OnCutValue& onCut_;
  std::unique_ptr<Settings> settings_ = std::make_unique<Settings>();
  std::string gaEnabled_, shutdownTimeout_, siteURL_, pageSize_, cacheHeaders_;
};

platform::Result<std::unique_ptr<interfaces::IEnv>> Read(std::istream& in, const OnCutValue& onCut) {
  Reader reader(onCut);
  // A line is valid only during the callback, as ForEachLine reuses its buffer; Apply copies what
  // it keeps.
  if (auto error = ForEachLine(in, [&](std::string_view line) { reader.Apply(line); })) {
    return platform::Fail(std::move(error));
  }
  return reader.Finish();
}

}  // namespace

platform::Result<std::unique_ptr<interfaces::IEnv>> Load(const std::string& path, const OnCutValue& onCut) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return platform::Fail(platform::Error(fmt::format("open {}: {}", path, SystemReason(errno))));
  auto settings = Read(file, onCut);
  if (!settings) return platform::Fail(platform::Error(fmt::format("read {}: {}", path, settings.error().Text())));
  return settings;
}

platform::Result<std::unique_ptr<interfaces::IEnv>> Parse(std::string_view contents, const OnCutValue& onCut) {
  // Reads the caller's characters in place, so contents must stay alive until Parse returns.
  std::ispanstream in(contents);
  return Read(in, onCut);
}

platform::Result<std::unique_ptr<interfaces::IEnv>> Init(int argc, const char* const* argv) {
  const bool hasProgram = argc > 0 && argv[0] != nullptr;
  // Leaves out the program name: argc 1 gives an empty range. max keeps a negative argc from
  // putting the end before the start.
  const std::vector<std::string> args(argv + (hasProgram ? 1 : 0), argv + std::max(argc, 0));

  platform::flag::FlagSet flags(hasProgram ? argv[0] : "");
  flags.String("config", "../../config/.env", "path to .env config");
  const auto options = platform::flag::ParseOrExit(flags, args);
  // The value itself is never logged: it may be a password.
  return Load(options.String("config"), [](std::string_view key) {
    platform::log::Print(
        fmt::format("configuration: the value of {} holds a second \"=\"; only the part before it "
                    "is used",
                    key));
  });
}

}  // namespace services::env
