#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace interfaces {

// The settings of the configuration file, read once at start-up.
class IEnv {
 public:
  virtual ~IEnv() = default;
  virtual const std::string& GetAppPort() const = 0;
  virtual const std::string& GetDBHost() const = 0;
  virtual const std::string& GetDBPort() const = 0;
  virtual const std::string& GetDBName() const = 0;
  virtual const std::string& GetDBUser() const = 0;
  virtual const std::string& GetDBPassword() const = 0;
  // Seconds each connect, read and write on a database connection may take; empty for the default.
  virtual const std::string& GetDBTimeout() const = 0;
  virtual const std::string& GetSMTPPort() const = 0;
  virtual const std::string& GetSMTPHost() const = 0;
  virtual const std::string& GetSMTPUser() const = 0;
  virtual const std::string& GetSMTPPassword() const = 0;
  virtual const std::string& GetStaticVersion() const = 0;
  virtual bool IsGAEnabled() const = 0;
  virtual const std::string& GetAdminEmail() const = 0;
  virtual const std::string& GetAdminUser() const = 0;
  virtual const std::string& GetAdminPassword() const = 0;
  virtual const std::string& GetCacheSyncInterval() const = 0;
  // Where the request log goes: "stdout", "stderr" or a file path; empty is off.
  virtual const std::string& GetAccessLog() const = 0;
  // The address of the Prometheus listener; empty is off.
  virtual const std::string& GetMetricsAddr() const = 0;
  // How long a graceful stop waits for the requests in flight.
  virtual std::chrono::seconds GetShutdownTimeout() const = 0;
  // The site's address as configured (scheme, host, optional port and path,
  // no trailing "/"); empty when the file does not give one.
  virtual const std::string& GetSiteURL() const = 0;
  // Previews per list page; 0 puts every article on one page.
  virtual std::size_t GetPageSize() const = 0;
  // ETag, conditional answers and Cache-Control on public pages and assets.
  virtual bool IsCacheHeadersEnabled() const = 0;
  virtual const std::string& GetMailRate() const = 0;
  // The page cache's budget in MiB; empty for the default.
  virtual const std::string& GetCacheMaxMB() const = 0;
  // Where uploaded images are stored; empty when the file does not give it.
  virtual const std::string& GetUploadDir() const = 0;
};

}  // namespace interfaces
