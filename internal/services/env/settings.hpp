/*
 * Holds the configuration in plain fields and gives read access to them through the IEnv
 * interface. The reader writes text fields straight from the file, but sets the two flags, the
 * shutdown time, the site address and the page size only after the last line, when their text is
 * converted or checked. Code that is handed an IEnv sees getters alone and cannot change a value
 * through them.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/interfaces/env.hpp"

namespace services::env {

// Every setting as a public field, handed out through IEnv: the reader fills
// one in from the configuration file, tests and benchmarks set their own.
struct Settings final : interfaces::IEnv {
  // Ports and the timeout stay text, unchecked by the reader, so whoever uses them must parse
  // them. An empty string means either missing or given without a value.
  std::string appPort, dbHost, dbPort, dbName, dbUser, dbPassword, dbTimeout;
  std::string smtpHost, smtpPort, smtpUser, smtpPassword;
  std::string staticVersion;
  bool gaEnabled = false;
  std::string adminEmail, adminUser, adminPassword;
  std::string cacheSyncInterval;
  std::string accessLog, metricsAddr;
  // Stays at 10 seconds unless the file gives a value; SHUTDOWN_TIMEOUT=0 is accepted and gives 0,
  // which is not the same as leaving it out.
  std::chrono::seconds shutdownTimeout{10};
  std::string siteURL;
  // After reading a file, 0 means that no size was given, since values outside 1 to 1000 are
  // refused.
  std::size_t pageSize = 0;
  bool cacheHeaders = false;
  std::string mailRate;
  std::string cacheMaxMB;
  std::string uploadDir;

  // The text getters return references into this object, so they must not be used after it is
  // destroyed.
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
  bool IsCacheHeadersEnabled() const override { return cacheHeaders; }
  const std::string& GetMailRate() const override { return mailRate; }
  const std::string& GetCacheMaxMB() const override { return cacheMaxMB; }
  const std::string& GetUploadDir() const override { return uploadDir; }
};

}  // namespace services::env
